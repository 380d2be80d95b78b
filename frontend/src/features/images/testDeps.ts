// Stand-ins for the page's bridge, notices and pickers in the image forms' tests.
import { JobFollower, type FollowerConfig, type FollowerDeps } from '@/lib/jobs/follower';
import type { PickedFile } from '@/lib/jobs/pickers';
import type { IndexedTask } from '@/lib/jobs/types';
import type { FormDeps } from './deps';

export interface Recorded {
  service: string;
  method: string;
  args: unknown[];
}

export type Answer = unknown | ((...args: unknown[]) => unknown);

/** Texts as "key" or "key {json values}", so tests see what would be shown. */
export const fakeT = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key);

export function fakeDeps(answers: Record<string, Answer> = {}, patch: Partial<FormDeps> = {}) {
  const calls: Recorded[] = [];
  const notices: Array<[string, string]> = [];
  const picked: PickedFile[][] = [];
  const deps: FormDeps = {
    call: async <T,>(service: string, method: string, ...args: unknown[]) => {
      calls.push({ service, method, args });
      const name = `${service}.${method}`;
      if (!(name in answers)) return undefined as T;
      const answer = answers[name];
      const value = typeof answer === 'function' ? await (answer as (...a: unknown[]) => unknown)(...args) : answer;
      if (value instanceof Error) throw value;
      return value as T;
    },
    notify: (kind, text) => notices.push([kind, text]),
    t: fakeT,
    // The guard is the foundation's; here the native picker runs and a browser pick is queued.
    pickFiles: async (native) => {
      try {
        const path = await native();
        return path ? [{ path }] : [];
      } catch (error) {
        if (String((error as Error).message).includes('browser mode')) return picked.shift() ?? [];
        throw error;
      }
    },
    readFile: async (file) => file.text(),
    readDataUri: async (file) => `data:${file.type};base64,${btoa(await file.text())}`,
    clipboard: () => undefined,
    random: () => 0.5,
    log: () => undefined,
    ...patch,
  };
  return { deps, calls, notices, picked, named: (name: string) => calls.filter((c) => `${c.service}.${c.method}` === name) };
}

/** A real follower whose submissions and events stay in the test. */
export function fakeFollower(config: FollowerConfig, deps: FormDeps) {
  const posted: Array<{ url: string; body: unknown }> = [];
  const followerDeps: FollowerDeps = {
    call: deps.call,
    fetch: (async (url: string, init: RequestInit) => {
      posted.push({ url, body: JSON.parse(String(init.body)) });
      return new Response('{"status":"success"}', { status: 200 });
    }) as typeof fetch,
    token: () => null,
    log: () => undefined,
    notify: ({ kind, text }) => deps.notify(kind, text),
    t: deps.t,
    language: () => 'en',
    onEvent: () => () => undefined,
  };
  return { follower: new JobFollower<IndexedTask>(config, followerDeps), posted };
}
