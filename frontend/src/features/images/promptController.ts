// One prompt list editor's state and operations. Each form holds one for the life of the page, so
// the list survives tab switches and is reachable while the form is hidden (the prompt factory
// sends its results into it).
import { createStore, type Store } from '@/lib/store';
import { defaultFormDeps, show, type FormDeps } from './deps';
import * as ops from './promptList';
import type { Outcome, PromptList, PromptsData } from './promptList';

const TEXT_FILES = { accept: '.txt,text/plain' };

export class PromptListController {
  readonly store: Store<PromptList>;

  constructor(private readonly deps: FormDeps = defaultFormDeps) {
    this.store = createStore<PromptList>(ops.EMPTY_LIST);
  }

  get list(): PromptList {
    return this.store.get();
  }

  get text(): string {
    return this.list.text;
  }

  getCurrentPromptsData(): PromptsData {
    return ops.promptsData(this.list);
  }

  edit(text: string): void {
    this.store.set(ops.editText(this.list, text));
  }

  goToPosition(position: number): void {
    this.store.set(ops.goToPosition(this.list, position));
  }

  next(): void {
    this.store.set(ops.next(this.list));
  }

  previous(): void {
    this.store.set(ops.previous(this.list));
  }

  addEmpty(): void {
    this.apply(ops.addEmpty(this.list));
  }

  removeCurrent(): void {
    this.apply(ops.removeCurrent(this.list));
  }

  clear(): void {
    this.apply(ops.clear());
  }

  loadPromptsProgrammatically(prompts: readonly string[]): void {
    this.apply(ops.loadList(this.list, prompts, this.deps.t('prompts.factorySource')));
  }

  /** Text file through the native picker, or the browser's file input where there is none. */
  async loadFromFile(): Promise<void> {
    const { call, t, notify } = this.deps;
    try {
      const picked = await this.deps.pickFiles(() => call<string>('FileService', 'OpenTextFilePicker'), TEXT_FILES);
      const first = picked?.[0];
      if (!first) return;
      const [content, source] =
        'path' in first
          ? [await call<string>('FileService', 'ReadFileContent', first.path), ops.baseName(first.path)]
          : [await this.deps.readFile(first.file), first.file.name];
      this.apply(ops.loadText(this.list, String(content ?? ''), source));
    } catch (error) {
      this.deps.log('loading prompts from a file failed', error);
      notify('error', t('prompts.failedToLoadPromptsFromFile'));
    }
  }

  async loadFromClipboard(): Promise<void> {
    const { t, notify } = this.deps;
    const clipboard = this.deps.clipboard();
    if (!clipboard?.readText) {
      notify('error', t('prompts.clipboardNotSupported'));
      return;
    }
    let text: string;
    try {
      text = await clipboard.readText();
    } catch (error) {
      this.deps.log('reading the clipboard failed', error);
      notify('error', t('prompts.failedToLoadPromptsFromBuffer'));
      return;
    }
    if (!text?.trim()) {
      notify('warning', t('prompts.clipboardEmpty'));
      return;
    }
    this.apply(ops.loadText(this.list, text, this.deps.t('prompts.clipboardSource')));
  }

  private apply({ list, notice }: Outcome): void {
    this.store.set(list);
    show(this.deps, notice);
  }
}
