// Stand-ins for the page's bridge, events, hand-over, notices and clipboard in the prompt factory's
// tests.
import type { PickedFile } from '@/lib/jobs/pickers';
import type { Submission, SubmitResult } from '@/lib/jobs/submit';
import type { FactoryDeps } from './deps';

export type Answer = unknown | ((...args: unknown[]) => unknown);

/** Texts as "key" or "key {json values}", so tests see what would be shown. */
export const fakeT = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key);

export const PROVIDERS = {
  gemini: { name: 'Gemini', models: ['gemini-2.5-flash'] },
  openai: { name: 'OpenAI', models: ['gpt-4o', 'gpt-4o-mini'] },
  openrouter: { name: 'OpenRouter', models: [] },
};

/** A back end with stored settings: an OpenAI key, nothing for the others. */
export const STORED: Record<string, Answer> = {
  'LLMService.GetAvailableProviders': PROVIDERS,
  'LLMService.GetCurrentProvider': 'openai',
  'LLMService.GetProviderConfig': (provider: unknown) => (provider === 'openai' ? { apiKey: 'sk-1', model: 'gpt-4o' } : { apiKey: '', model: '' }),
  'LLMService.GetProxyURL': '',
  'LLMService.GetBasePrompt': 'Describe {TEXT}',
  'LLMService.GetConcurrentReqs': 3,
  'HTTPService.GetServerPort': 0,
};

export function fakeDeps(answers: Record<string, Answer> = {}, patch: Partial<FactoryDeps> = {}) {
  const calls: Array<{ name: string; args: unknown[] }> = [];
  const notices: Array<[string, string]> = [];
  const submissions: Submission[] = [];
  const clipboard = Object.assign([] as string[], { fail: false });
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const picked: PickedFile[][] = [];
  let submitAnswer: (submission: Submission) => Promise<SubmitResult> = async () => ({ via: 'http', first: true, answer: {} });
  let ids = 0;
  const pauses: Array<{ ms: number; resume: () => void }> = [];
  const all = { ...STORED, ...answers };

  const deps: FactoryDeps = {
    call: async <T,>(service: string, method: string, ...args: unknown[]) => {
      const name = `${service}.${method}`;
      calls.push({ name, args });
      if (!(name in all)) return undefined as T;
      const answer = all[name];
      const value = typeof answer === 'function' ? await (answer as (...a: unknown[]) => unknown)(...args) : answer;
      if (value instanceof Error) throw value;
      return value as T;
    },
    onEvent: (name, handler) => {
      const set = handlers.get(name) ?? new Set();
      set.add(handler);
      handlers.set(name, set);
      return () => set.delete(handler);
    },
    submit: (submission) => {
      submissions.push(submission);
      return submitAnswer(submission);
    },
    findHttpBase: async () => 'http://localhost:4321',
    notify: (kind, text) => notices.push([kind, text]),
    t: fakeT,
    language: () => 'en',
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
    writeClipboard: async (text) => {
      if (clipboard.fail) throw new Error('clipboard access denied');
      clipboard.push(text);
    },
    newId: () => `id-${++ids}`,
    log: () => undefined,
    // Reading again after a failure happens only when a test releases a pause.
    wait: (ms) => new Promise<void>((resolve) => pauses.push({ ms, resume: resolve })),
    ...patch,
  };

  return {
    deps,
    calls,
    notices,
    submissions,
    clipboard,
    picked,
    named: (name: string) => calls.filter((c) => c.name === name),
    /** Sends an event to every subscribed handler, as the bridge would. */
    emit: (name: string, payload: unknown) => handlers.get(name)?.forEach((handler) => handler(payload)),
    subscribers: (name: string) => handlers.get(name)?.size ?? 0,
    pauses,
    answerSubmissions: (answer: (submission: Submission) => Promise<SubmitResult>) => {
      submitAnswer = answer;
    },
  };
}
