// What the image forms take from the page: bridge calls, notices, texts, pickers and the
// clipboard. Tests pass their own.
import { call as bridgeCall } from '@/bridge';
import { t as translate } from '@/lib/i18n';
import { filePickerGuard, pickFiles, readAsDataUri, type FilePickerGuard, type PickedFile } from '@/lib/jobs/pickers';
import type { BrowserPickOptions } from '@/lib/jobs/pickers';
import { toast } from '@/lib/toast';
import type { NoticeKind, PromptNotice } from './promptList';

export type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

export interface FormDeps {
  call: Call;
  notify: (kind: NoticeKind, text: string) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
  /** A native picker through the page's one guard, the browser's file input in browser mode. */
  pickFiles: (native: () => Promise<string | null | undefined>, browser: BrowserPickOptions) => Promise<PickedFile[] | undefined>;
  readFile: (file: File) => Promise<string>;
  readDataUri: (file: File) => Promise<string>;
  clipboard: () => Pick<Clipboard, 'readText'> | undefined;
  random: () => number;
  log: (message: string, detail?: unknown) => void;
}

export function guardedPicker(guard: FilePickerGuard = filePickerGuard): FormDeps['pickFiles'] {
  return (native, browser) => pickFiles(native, browser, guard);
}

export const defaultFormDeps: FormDeps = {
  call: (service, method, ...args) => bridgeCall(service, method, ...args),
  notify: (kind, text) => toast[kind](text),
  t: (key, values) => translate(key, values as Parameters<typeof translate>[1]),
  pickFiles: guardedPicker(),
  readFile: (file) => file.text(),
  readDataUri: (file) => readAsDataUri(file),
  clipboard: () => (typeof navigator === 'undefined' ? undefined : navigator.clipboard),
  random: () => Math.random(),
  log: (message, detail) => console.warn(message, detail ?? ''),
};

export function show(deps: Pick<FormDeps, 'notify' | 't'>, notice: PromptNotice | undefined): void {
  if (notice) deps.notify(notice.kind, deps.t(notice.key, notice.values));
}
