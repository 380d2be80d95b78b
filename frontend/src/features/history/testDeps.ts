// Stand-ins for the page's bridge, notices and events in the history's tests.
import { en } from '@/lib/i18n/messages/en';
import { ru } from '@/lib/i18n/messages/ru';
import { translate, type Language } from '@/lib/i18n/translate';
import type { HistoryDeps, NoticeKind } from './historyState';
import type { HistoryJob } from './types';

export function historyJob(patch: Partial<HistoryJob> = {}): HistoryJob {
  return {
    id: 'job-1',
    type: 'image_generation',
    status: 'completed',
    started_at: '2026-12-16T10:00:00Z',
    ended_at: '2026-12-16T10:02:05Z',
    total_tasks: 3,
    succeeded_tasks: 3,
    failed_tasks: 0,
    cancelled_tasks: 0,
    unfinished_tasks: 0,
    first_prompt: 'a quiet lake',
    ...patch,
  };
}

/** `count` jobs, newest first, with ids counting down from `top`. */
export function jobsFrom(top: number, count: number): HistoryJob[] {
  return Array.from({ length: count }, (_, i) => historyJob({ id: `j${top - i}` }));
}

export const say = (language: Language) => (key: string, values?: Record<string, unknown>) => translate(language === 'en' ? en : ru, key, values, language);

export type Answer = unknown | ((...args: unknown[]) => unknown);

/** Deps whose calls answer from `answers` by "Service.Method"; an Error answer rejects with it. */
export function fakeHistoryDeps(answers: Record<string, Answer> = {}, language: Language = 'en') {
  const calls: Array<{ method: string; args: unknown[] }> = [];
  const notices: Array<{ kind: NoticeKind; text: string; action?: string }> = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const follows: Array<[string, string | null]> = [];
  const undone: Array<string | null> = [];
  const deps: HistoryDeps = {
    call: async <T,>(service: string, method: string, ...args: unknown[]) => {
      calls.push({ method: `${service}.${method}`, args });
      const answer = answers[`${service}.${method}`];
      const value = typeof answer === 'function' ? await (answer as (...a: unknown[]) => unknown)(...args) : answer;
      if (value instanceof Error) throw value;
      return value as T;
    },
    notify: (kind, text, action) => notices.push({ kind, text, ...(action ? { action: action.label } : {}) }),
    t: say(language),
    language: () => language,
    onEvent: (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(handler);
      return () => handlers.get(name)!.delete(handler);
    },
    follow: (type, id) => {
      follows.push([type, id]);
      return () => undone.push(id);
    },
  };
  return {
    deps,
    calls,
    notices,
    follows,
    undone,
    emit: (name: string, payload: unknown) => handlers.get(name)?.forEach((handler) => handler(payload)),
    named: (method: string) => calls.filter((call) => call.method === `JobHistoryService.${method}`).map((call) => call.args),
  };
}
