// The prompt list editor's state: a list of prompts (maybe empty), the current position and the
// text the box shows. While the list is not empty the text is always the current entry too, so
// every operation keeps the two in step. Operations are pure; the notices they return are shown
// by the component.

export interface PromptList {
  prompts: string[];
  /** 0-based; 0 while the list is empty. */
  index: number;
  text: string;
}

/** What a form reads: a copy of the list and whether one is loaded. */
export interface PromptsData {
  prompts: string[];
  hasMultiplePrompts: boolean;
}

export type NoticeKind = 'success' | 'error' | 'warning' | 'info';

/** A notice to show, by message key, for the component to translate. */
export interface PromptNotice {
  kind: NoticeKind;
  key: string;
  values?: Record<string, string | number>;
}

export interface Outcome {
  list: PromptList;
  notice?: PromptNotice;
}

export const EMPTY_LIST: PromptList = { prompts: [], index: 0, text: '' };

/** The filename shown for prompts that come from the clipboard or from the prompt factory. */

export function promptsData(list: PromptList): PromptsData {
  return { prompts: [...list.prompts], hasMultiplePrompts: list.prompts.length > 0 };
}

/** The text box changed: it is the current text and, with a list, the current entry. */
export function editText(list: PromptList, text: string): PromptList {
  if (list.prompts.length === 0) return { ...list, text };
  const prompts = [...list.prompts];
  prompts[list.index] = text;
  return { ...list, prompts, text };
}

/** Makes position `target` current; out-of-range positions change nothing. */
export function goTo(list: PromptList, target: number): PromptList {
  if (!Number.isInteger(target) || target < 0 || target >= list.prompts.length) return list;
  // Store the shown text first: the list is the record of what the user typed.
  const prompts = [...list.prompts];
  prompts[list.index] = list.text;
  return { prompts, index: target, text: prompts[target] };
}

export function next(list: PromptList): PromptList {
  const length = list.prompts.length;
  return length === 0 ? list : goTo(list, (list.index + 1) % length);
}

export function previous(list: PromptList): PromptList {
  const length = list.prompts.length;
  return length === 0 ? list : goTo(list, list.index === 0 ? length - 1 : list.index - 1);
}

/** The number field: 1-based, ignored outside 1..length. */
export function goToPosition(list: PromptList, position: number): PromptList {
  return position >= 1 && position <= list.prompts.length ? goTo(list, position - 1) : list;
}

export function addEmpty(list: PromptList): Outcome {
  const prompts = list.prompts.length === 0 ? [list.text] : [...list.prompts];
  if (list.prompts.length > 0) prompts[list.index] = list.text;
  prompts.push('');
  const index = prompts.length - 1;
  return {
    list: { prompts, index, text: '' },
    notice: { kind: 'success', key: 'prompts.emptyPromptAdded', values: { index: index + 1 } },
  };
}

/** Removes the current entry; offered only with more than one. */
export function removeCurrent(list: PromptList): Outcome {
  if (list.prompts.length <= 1) return { list };
  const prompts = list.prompts.filter((_, i) => i !== list.index);
  const index = Math.min(list.index, prompts.length - 1);
  return {
    list: { prompts, index, text: prompts[index] },
    notice: { kind: 'success', key: 'prompts.promptRemoved', values: { index: list.index + 1 } },
  };
}

export function clear(): Outcome {
  return { list: EMPTY_LIST, notice: { kind: 'success', key: 'prompts.promptsCleared' } };
}

/** One prompt per line (CR LF, LF or CR), trimmed, empty lines dropped. */
export function splitPromptLines(text: string): string[] {
  return text
    .split(/\r\n|\n|\r/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

/** The file's name without its folders, for the notice. */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

function loaded(prompts: string[], source: string): Outcome {
  return {
    list: { prompts, index: 0, text: prompts[0] },
    notice: { kind: 'success', key: 'toasts.promptsLoaded', values: { count: prompts.length, filename: source } },
  };
}

const NOTHING_VALID: PromptNotice = { kind: 'warning', key: 'prompts.noValidPromptsFound' };

/** Text from a file or the clipboard; `source` names it in the notice. */
export function loadText(list: PromptList, text: string, source: string): Outcome {
  const prompts = splitPromptLines(text);
  return prompts.length === 0 ? { list, notice: NOTHING_VALID } : loaded(prompts, source);
}

/** A ready list (from the prompt factory), taken as it is. */
export function loadList(list: PromptList, prompts: readonly string[], source: string): Outcome {
  return prompts.length === 0 ? { list, notice: NOTHING_VALID } : loaded([...prompts], source);
}
