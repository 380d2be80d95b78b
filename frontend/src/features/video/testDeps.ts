// Stand-ins for the page's bridge, pickers and the localhost API in the video forms' tests.
import { fakeDeps, type Answer } from '@/features/images/testDeps';
import type { PickedFile } from '@/lib/jobs/pickers';
import type { VideoDeps } from './deps';

export { fakeFollower, fakeT } from '@/features/images/testDeps';

export interface Posted {
  url: string;
  headers: Record<string, string>;
  body: string;
  signal?: AbortSignal | null;
}

export type Respond = (url: string, body: string, signal?: AbortSignal | null) => Response | Promise<Response>;

const ok = () => new Response('{"status":"success"}', { status: 200 });

/** A picture's stand-in data URI. */
export const uri = (name: string) => `data:image/png;base64,${name}`;

export function fakeVideoDeps(answers: Record<string, Answer> = {}, respond: Respond = ok, patch: Partial<VideoDeps> = {}) {
  const base = fakeDeps(answers);
  const posted: Posted[] = [];
  const browserPicks: PickedFile[][] = [];
  const deps: VideoDeps = {
    ...base.deps,
    pickImages: async (native) => {
      try {
        return ((await native()) ?? []).map((path) => ({ path }));
      } catch (error) {
        if (String((error as Error).message).includes('browser mode')) return browserPicks.shift() ?? [];
        throw error;
      }
    },
    fetch: (async (url: string, init: RequestInit) => {
      posted.push({ url, headers: { ...(init.headers as Record<string, string>) }, body: String(init.body), signal: init.signal });
      return respond(url, String(init.body), init.signal);
    }) as typeof fetch,
    token: () => 'tok',
    readDataUri: async (file) => uri(file.name),
    ...patch,
  };
  return { ...base, deps, posted, browserPicks };
}
