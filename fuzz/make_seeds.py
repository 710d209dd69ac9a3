#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from the recorded Claude Code
payloads and transcripts in app/src/testdata. Run again after the recordings change."""
import glob, hashlib, hmac, json, os, shutil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "app/src/testdata/claude-code")
OUT = os.path.join(ROOT, "fuzz/corpus")
TOKEN = b"0123456789abcdef0123456789abcdef"
NONCE = b"00112233445566778899aabbccddeeff"


def lines(pattern):
    for path in sorted(glob.glob(os.path.join(DATA, pattern))):
        with open(path, "rb") as f:
            for line in f.read().split(b"\n"):
                if line.strip():
                    yield line


def write(target, items):
    folder = os.path.join(OUT, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for item in items:
        name = hashlib.sha1(item).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(item)


def mac(label, nonce, body):
    return hmac.new(TOKEN, label + b"\n" + nonce + b"\n" + body, hashlib.sha256).hexdigest().encode()


payloads = list(lines("session-*.jsonl"))
transcript = list(lines("transcript-*.jsonl"))
config = json.dumps({"token": "0123456789abcdef0123456789abcdef", "port": 47823, "hide_when_idle": False,
                     "monitor": "cursor", "style": "island", "break_minutes": 25, "quiet_until": 0,
                     "ping_url": "https://ntfy.sh/x"}, indent=2).encode()
stats = b'{"date":"2026-03-07","turns":3,"ms":42000,"input":1200,"output":300}'
settings = [b'{}', b'{"model":"opus","hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"notify-send done"}]}]},"env":{"A":"1"}}',
            b'{"hooks":{}}', b'{"permissions":{"allow":["Bash(ls:*)"]},"hooks":{"PreToolUse":[]}}']

write("json_read", payloads[:40] + transcript + [config, stats] + settings)
write("hook_payload", payloads)
write("transcript_lines", transcript + [b"\n".join(transcript)])
write("settings_files", [b"\x00" + config, b"\x01" + stats, b"\x01[\"2026-03-07\",1,2,3,4]"] +
      [b"\x02" + s for s in settings])


def request(target, body, extra=b"", version=b"1.1", token=True):
    head = b"POST " + target + b" HTTP/" + version + b"\r\nHost: 127.0.0.1:47823\r\nContent-Type: application/json\r\n"
    if token:
        head += b"X-Quellstow-Token: " + TOKEN + b"\r\n"
    return head + extra + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


requests = [request(b"/hook", p) for p in payloads[:20]]
requests.append(request(b"/hook", payloads[0], version=b"1.0", extra=b"Connection: keep-alive\r\n") * 2)
requests.append(request(b"/activity", b'{"id":"a1","state":"running","command":"make","cwd":"/tmp","exit_code":null}'))
ask = b'{"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_input":{"command":"rm -rf build"}}'
requests.append(request(b"/decide", ask, token=False,
                        extra=b"X-Quellstow-Nonce: " + NONCE + b"\r\nX-Quellstow-Mac: " + mac(b"asking", NONCE, ask) + b"\r\n"))
body = payloads[1]
requests.append(b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nContent-Type: application/json\r\nX-Quellstow-Token: " +
                TOKEN + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(len(body))[2:].encode() + b"\r\n" + body + b"\r\n0\r\n\r\n")
write("hook_request", requests)

decision = b'{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}'
replies = [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Quellstow-Mac: " + mac(b"reply", NONCE, decision) +
           b"\r\nContent-Length: " + str(len(decision)).encode() + b"\r\n\r\n" + decision,
           b"HTTP/1.1 204 No Content\r\n\r\n", b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"]
write("reply_check", replies)

# Release manifests as scripts/package writes them (platform entry and top level), the top
# level alone, and ones the updater refuses.
signature = __import__("base64").b64encode(
    b"untrusted comment: signature from minisign secret key\nRUQAAAAAAAAAAA==\n"
    b"trusted comment: quellstow 0.6.0 linux-x86_64 file:quellstow-0.6.0-linux-x86_64.tar.gz\nAAAA\n")
url = b"https://updates.quellstow.app/updates/quellstow/quellstow-0.6.0-linux-x86_64.tar.gz"
manifests = [
    b'{"version":"0.6.0","notes":"Quellstow 0.6.0","pub_date":"2026-12-13T12:00:00Z","platforms":{"linux-x86_64":'
    b'{"url":"' + url + b'","signature":"' + signature + b'"}},"url":"' + url + b'","signature":"' + signature + b'"}',
    b'{"version":"v1.0.0-rc.1+build.5","url":"' + url + b'","signature":"' + signature + b'"}',
    b'{"version":"0.6.0","url":"http://x/p.tar.gz","signature":"' + signature + b'"}',
    b'{"version":"0.6","platforms":{"windows-x86_64":{"url":"https://w/x"}}}',
]
write("update_manifest", manifests)
write("trusted_comment", [
    b"quellstow 0.6.0 linux-x86_64 file:quellstow-0.6.0-linux-x86_64.tar.gz",
    b"quellstow 0.4.0 linux-x86_64 file:quellstow-0.4.0-linux-x86_64.tar.gz",
    b"timestamp:1765000000\tfile:quellstow-0.6.0-linux-x86_64.tar.gz",
    b"quellstow v0.6.0 windows-x86_64 file:a file:b",
])
activities = [b'{"id":"a1","state":"running","command":"npm run build","cwd":"/home/u/app"}',
              b'{"id":"a1","state":"finished","exit_code":0}',
              b'{"id":"a2","state":"running","command":"make\\u0001\\u0002 -j8","cwd":"C:\\\\work\\\\app\\\\"}',
              b'{"id":"a2","state":"finished","exit_code":-9223372036854775808}',
              b'{"id":"a3","state":"running","command":"cargo test","cwd":"/"}',
              b'{"id":"a3","state":"finished","exit_code":1.5}',
              b'{"id":"","state":"running"}',
              b'{"id":"a4","state":"Running","command":7}',
              b'["id","a5"]']
write("activity_body", activities)
