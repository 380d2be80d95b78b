// What the prompt factory takes from the page: bridge calls and events, the task hand-over,
// notices, texts, the file picker and the clipboard. Tests pass their own.
import { call as bridgeCall, onEvent as bridgeOnEvent } from '@/bridge';
import { languageState, t as translate } from '@/lib/i18n';
import { pickFiles, type BrowserPickOptions, type PickedFile } from '@/lib/jobs/pickers';
import { findHttpBase, submitTasks, type Submission, type SubmitResult } from '@/lib/jobs/submit';
import { toast } from '@/lib/toast';

export type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;
export type NoticeKind = 'success' | 'error' | 'warning' | 'info';
export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface FactoryDeps {
  call: Call;
  onEvent: (name: string, handler: (payload: unknown) => void) => () => void;
  submit: (submission: Submission) => Promise<SubmitResult>;
  findHttpBase: () => Promise<string>;
  notify: (kind: NoticeKind, text: string) => void;
  t: Translate;
  language: () => string;
  /** A native picker through the page's one guard, the browser's file input in browser mode. */
  pickFiles: (native: () => Promise<string | null | undefined>, browser: BrowserPickOptions) => Promise<PickedFile[] | undefined>;
  readFile: (file: File) => Promise<string>;
  writeClipboard: (text: string) => Promise<void>;
  newId: () => string;
  log: (message: string, detail?: unknown) => void;
  /** A pause, before reading the stored settings again. */
  wait: (ms: number) => Promise<void>;
}

let lastId = 0;

export const defaultFactoryDeps: FactoryDeps = {
  call: (service, method, ...args) => bridgeCall(service, method, ...args),
  onEvent: (name, handler) => bridgeOnEvent(name, handler),
  submit: (submission) => submitTasks(submission),
  findHttpBase: () => findHttpBase(),
  notify: (kind, text) => toast[kind](text),
  t: (key, values) => translate(key, values as Parameters<typeof translate>[1]),
  language: () => languageState.snapshot.effectiveLanguage,
  pickFiles: (native, browser) => pickFiles(native, browser),
  readFile: (file) => file.text(),
  writeClipboard: async (text) => {
    if (typeof navigator === 'undefined' || !navigator.clipboard?.writeText) throw new Error('clipboard access not supported');
    await navigator.clipboard.writeText(text);
  },
  // Unique within the page, which is all a row key needs.
  newId: () => `row-${++lastId}`,
  log: (message, detail) => console.warn(message, detail ?? ''),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};
