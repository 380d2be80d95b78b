// Hands a task list to the back end: first over the localhost HTTP API, then, if that fails for any
// reason, through the bound method. HTTP failures are only logged: the user sees the bound method's
// answer alone.
import { call as bridgeCall, sessionToken, TOKEN_HEADER } from '../../bridge';

export type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

export interface SubmitDeps {
  call: Call;
  fetch: typeof fetch;
  /** Sent with every API request; the API refuses requests without it. */
  token: () => string | null;
  log: (message: string, detail?: unknown) => void;
}

export const defaultDeps: SubmitDeps = {
  call: (service, method, ...args) => bridgeCall(service, method, ...args),
  fetch: (input, init) => globalThis.fetch(input, init),
  token: () => sessionToken(),
  log: (message, detail) => console.warn(message, detail ?? ''),
};

/** The address of the localhost API, or "" when the back end names no usable port. */
export async function findHttpBase(call: Call = defaultDeps.call): Promise<string> {
  try {
    const port = Number(await call<number>('HTTPService', 'GetServerPort'));
    return Number.isFinite(port) && port > 0 ? `http://localhost:${port}` : '';
  } catch (error) {
    console.warn('reading the API port failed', error);
    return '';
  }
}

export interface BoundMethod {
  service: string;
  method: string;
}

export interface Submission {
  base: string;
  endpoint: string;
  tasks: unknown[];
  bound: BoundMethod;
}

/** How the list got through: `first` is true when the first way tried took it. */
export interface SubmitResult {
  via: 'http' | 'bound';
  first: boolean;
  answer: unknown;
}

/** Posts JSON with the session token; resolves to the parsed answer, rejects with the failure text. */
export async function postJson(url: string, body: unknown, deps: SubmitDeps, signal?: AbortSignal): Promise<unknown> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const token = deps.token();
  if (token) headers[TOKEN_HEADER] = token;
  const response = await deps.fetch(url, { method: 'POST', headers, body: JSON.stringify(body), signal });
  const text = await response.text();
  if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}: ${text}`);
  return JSON.parse(text);
}

export async function submitTasks(submission: Submission, deps: SubmitDeps = defaultDeps): Promise<SubmitResult> {
  const { base, endpoint, tasks, bound } = submission;
  if (base) {
    try {
      const answer = await postJson(base + endpoint, tasks, deps);
      deps.log(`submitted ${tasks.length} tasks to ${endpoint}`, answer);
      return { via: 'http', first: true, answer };
    } catch (error) {
      deps.log(`posting to ${endpoint} failed; using ${bound.service}.${bound.method}`, error);
    }
  }
  // The bound method's failure is the submission's failure, passed on unchanged.
  const answer = await deps.call<unknown>(bound.service, bound.method, tasks);
  return { via: 'bound', first: !base, answer };
}
