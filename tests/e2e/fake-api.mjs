// A scripted stand-in for the Messages API, enough for Claude Code to run a session offline.
// The first user message names the scenario ("scenario:NAME"); each scenario is a list of
// replies, one per model call of the main conversation. Other calls (titles, summaries) get
// a short text. Every request is logged to the file named by FAKE_API_LOG as a JSON line.
import http from 'node:http';
import fs from 'node:fs';

const bigPlan = '# Plan\n\n' + Array.from({ length: 700 }, (_, i) => `- step ${i}: ${'x'.repeat(48)}`).join('\n');

const scenarios = {
  text: [{ text: 'All done here.' }],
  bash: [
    { tool: { name: 'Bash', input: { command: 'touch made-by-bash.txt', description: 'Create a file' } } },
    { text: 'Created the file.' },
  ],
  fail: [
    { tool: { name: 'Bash', input: { command: 'exit 7', description: 'Fail on purpose' } } },
    { text: 'That failed.' },
  ],
  // Claude Code takes the plan from the plan file that plan mode names in its instructions
  // (ExitPlanMode's own input is empty): write it there first.
  plan: [
    (body) => ({ tool: { name: 'Write', input: { file_path: planFileOf(body), content: bigPlan } } }),
    { tool: { name: 'ExitPlanMode', input: {} } },
    { text: 'Plan handled.' },
  ],
  // A tool that runs long enough to be interrupted or answered in the terminal.
  slow: [
    { tool: { name: 'Bash', input: { command: 'sleep 20; touch slow-finished.txt', description: 'Wait a while' } } },
    { text: 'Waited.' },
  ],
  // A tool that is still running seconds after the user allowed it in the terminal.
  long: [
    { tool: { name: 'Bash', input: { command: 'sleep 8; touch done.txt', description: 'Wait, then make a file' } } },
    { text: 'Made it.' },
  ],
  // A command with quotes (Claude Code writes each ' of it as '"'"' in its shell line), still
  // running seconds after the user allowed it in the terminal.
  quoted: [
    { tool: { name: 'Bash', input: { command: `sleep 6; echo 'quoted' "it's \\$HOME" | tr a-z A-Z > quoted.txt`, description: 'Wait, then write quoted text' } } },
    { text: 'Wrote it.' },
  ],
  // A commit message with backticks outside single quotes: Claude Code puts a check of the
  // shell's version before its eval. Still running seconds after the terminal's "Yes".
  backtick: [
    { tool: { name: 'Bash', input: { command: 'sleep 6; printf "%s" "fix `parse_args` crash" > message.txt', description: 'Wait, then write a commit message' } } },
    { text: 'Wrote the message.' },
  ],
  // A background subagent whose own Bash call needs permission while the main turn ends.
  background: [
    { tool: { name: 'Agent', input: { description: 'Touch a file', prompt: 'scenario:subbash please', subagent_type: 'general-purpose', run_in_background: true } } },
    { text: 'The agent runs in the background.' },
  ],
  subbash: [
    { tool: { name: 'Bash', input: { command: 'touch made-by-agent.txt', description: 'Create a file from the agent' } } },
    { text: 'Agent done.' },
  ],
  // The main agent and a background subagent ask for the same command, which runs a while.
  twoasks: [
    { tool: { name: 'Agent', input: { description: 'Run the tests too', prompt: 'scenario:twoaskssub please', subagent_type: 'general-purpose', run_in_background: true } } },
    { tool: { name: 'Bash', input: { command: 'sleep 8; echo one >> tests-ran.txt', description: 'Run the tests' } } },
    { text: 'Ran them.' },
  ],
  twoaskssub: [
    { tool: { name: 'Bash', input: { command: 'sleep 8; echo one >> tests-ran.txt', description: 'Run the tests' } } },
    { text: 'Agent ran them.' },
  ],
  // The API refuses the request: the turn fails.
  apierror: [{ status: 400, message: 'fake bad request for the e2e test' }],
  question: [
    {
      tool: {
        name: 'AskUserQuestion',
        input: {
          questions: [
            {
              question: 'Which colour?',
              header: 'Colour',
              multiSelect: false,
              options: [
                { label: 'Red', description: 'A warm colour' },
                { label: 'Blue', description: 'A cool colour' },
              ],
            },
            {
              question: 'Which size?',
              header: 'Size',
              multiSelect: false,
              options: [
                { label: 'Small', description: 'Fits a pocket' },
                { label: 'Large', description: 'Fills a room' },
              ],
            },
          ],
        },
      },
    },
    { text: 'Thanks for answering.' },
  ],
};

const log = process.env.FAKE_API_LOG;
let counter = 0;

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((b) => (b.type === 'text' ? b.text : b.type === 'tool_result' ? JSON.stringify(b.content) : '')).join('\n');
}

function planFileOf(body) {
  const m = /create your plan at (\S+?\.md)/.exec(JSON.stringify(body));
  return m ? m[1] : '/nonexistent/plan.md';
}

function pickReply(body) {
  const messages = body.messages || [];
  const first = messages.find((m) => m.role === 'user');
  const match = first && /scenario:(\w+)/.exec(textOf(first.content));
  if (!match || !body.tools || body.tools.length === 0) return { text: 'ok' };
  const script = scenarios[match[1]] || scenarios.text;
  const turns = messages.filter((m) => m.role === 'assistant').length;
  const step = script[Math.min(turns, script.length - 1)];
  return typeof step === 'function' ? step(body) : step;
}

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
}

const usage = { input_tokens: 100, cache_creation_input_tokens: 20, cache_read_input_tokens: 30, output_tokens: 7 };

function answer(res, body, reply) {
  const id = `msg_fake${++counter}`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'request-id': `req_fake${counter}` });
  sse(res, 'message_start', {
    message: { id, type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null, stop_sequence: null,
      usage: { ...usage, output_tokens: 1 } },
  });
  let index = 0;
  if (reply.text) {
    sse(res, 'content_block_start', { index, content_block: { type: 'text', text: '' } });
    sse(res, 'content_block_delta', { index, delta: { type: 'text_delta', text: reply.text } });
    sse(res, 'content_block_stop', { index });
    index++;
  }
  if (reply.tool) {
    const toolId = `toolu_fake${counter}`;
    sse(res, 'content_block_start', { index, content_block: { type: 'tool_use', id: toolId, name: reply.tool.name, input: {} } });
    sse(res, 'content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(reply.tool.input) } });
    sse(res, 'content_block_stop', { index });
  }
  sse(res, 'message_delta', { delta: { stop_reason: reply.tool ? 'tool_use' : 'end_turn', stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  sse(res, 'message_stop', {});
  res.end();
}

const server = http.createServer((req, res) => {
  let chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { body = {}; }
    if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
    if (req.method === 'POST' && req.url.startsWith('/v1/messages/count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 100 }));
      return;
    }
    if (req.method === 'POST' && req.url.startsWith('/v1/messages')) {
      const reply = pickReply(body);
      if (reply.status) {
        res.writeHead(reply.status, { 'content-type': 'application/json', 'request-id': `req_fake${++counter}` });
        res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: reply.message } }));
        return;
      }
      if (body.stream) return answer(res, body, reply);
      res.writeHead(200, { 'content-type': 'application/json', 'request-id': `req_fake${++counter}` });
      res.end(JSON.stringify({ id: `msg_fake${counter}`, type: 'message', role: 'assistant', model: body.model,
        content: [{ type: 'text', text: reply.text || 'ok' }], stop_reason: 'end_turn', stop_sequence: null, usage }));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{}');
  });
});

server.listen(Number(process.env.FAKE_API_PORT || 0), '127.0.0.1', () => {
  const { port } = server.address();
  if (process.env.FAKE_API_PORT_FILE) fs.writeFileSync(process.env.FAKE_API_PORT_FILE, String(port));
  console.log(`fake-api listening on ${port}`);
});
