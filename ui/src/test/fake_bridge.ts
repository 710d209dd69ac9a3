// A stand-in for the shell's bridge: records commands, answers them from a
// table, and lets a test send events.

import { installBridge } from "../bridge";

export interface FakeBridge {
  calls: [string, any][];
  answers: Record<string, any>;
  failures: Record<string, string>;
  live: Map<string, Set<(p: any) => void>>;
  subscribed: number;
  unsubscribed: number;
  emit(event: string, payload: any): void;
  callsOf(cmd: string): any[];
}

export function installFake(label = "island", answers: Record<string, any> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    answers,
    failures: {},
    live: new Map(),
    subscribed: 0,
    unsubscribed: 0,
    emit(event, payload) {
      for (const cb of [...(fake.live.get(event) ?? [])]) cb(payload);
    },
    callsOf(cmd) {
      return fake.calls.filter(([c]) => c === cmd).map(([, a]) => a);
    },
  };
  installBridge({
    label,
    invoke(cmd, args) {
      fake.calls.push([cmd, args]);
      if (cmd in fake.failures) return Promise.reject(fake.failures[cmd]);
      return Promise.resolve(cmd in fake.answers ? fake.answers[cmd] : null);
    },
    listen(event, cb) {
      fake.subscribed++;
      if (!fake.live.has(event)) fake.live.set(event, new Set());
      fake.live.get(event)!.add(cb);
      return () => {
        fake.unsubscribed++;
        fake.live.get(event)!.delete(cb);
      };
    },
  });
  return fake;
}

/** Live subscriptions, counted over every event. */
export function liveCount(fake: FakeBridge): number {
  let n = 0;
  for (const set of fake.live.values()) n += set.size;
  return n;
}
