// The settings panel's page-wide state: whether it is open, whether a generation service key is
// stored, and the output folder. Any screen may open the panel (a generate button while no key is
// stored, a notice about a refused key). The key itself never comes back to the page: the back end
// tells only whether one is stored.
import { call as bridgeCall } from '@/bridge';
import { filePickerGuard, isBrowserModePickerError } from '@/lib/jobs/pickers';
import { createStore, useStore } from '@/lib/store';

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;
type Guard = <T>(action: () => Promise<T>) => Promise<T | undefined>;

const CONFIG = 'ConfigManager';

export const settingsPanel = createStore(false);

export function openSettings(): void {
  settingsPanel.set(true);
}

export function closeSettings(): void {
  settingsPanel.set(false);
}

/** `unknown` until the back end has answered; only `missing` holds the generate buttons back. */
export type KeyPresence = 'unknown' | 'stored' | 'missing';

export class ServiceKey {
  readonly presence = createStore<KeyPresence>('unknown');

  constructor(private readonly call: Call) {}

  /** A failed reading keeps what was known: a broken bridge must not lock the forms. */
  async refresh(): Promise<KeyPresence> {
    try {
      this.presence.set((await this.call<boolean>(CONFIG, 'HasAPIKey')) ? 'stored' : 'missing');
    } catch (error) {
      console.warn('reading whether a service key is stored failed', error);
    }
    return this.presence.get();
  }

  /**
   * Stores `key` in place of the stored one; a blank key clears it. Rejects with the back end's
   * refusal. Presence is read back either way, since only the back end knows what it kept.
   */
  async save(key: string): Promise<void> {
    try {
      await this.call<void>(CONFIG, 'UpdateAPIKey', key.trim());
    } finally {
      await this.refresh();
    }
  }

  clear(): Promise<void> {
    return this.save('');
  }
}

/** How a change of the output folder ended. */
export type FolderChange = 'changed' | 'unchanged' | 'type-it';

export class OutputFolder {
  readonly path = createStore('');
  /** Counts the changes made here, for views of the folder (the media grid) to list it again. */
  readonly changes = createStore(0);

  constructor(
    private readonly call: Call,
    private readonly guard: Guard,
  ) {}

  async read(): Promise<string> {
    try {
      const path = await this.call<string>(CONFIG, 'GetOutputDirectory');
      this.path.set(typeof path === 'string' ? path : '');
    } catch (error) {
      console.warn('reading the output folder failed', error);
    }
    return this.path.get();
  }

  /**
   * The desktop's folder picker. A plain browser has none: `type-it` asks for the path instead.
   * Rejects with the back end's refusal of the chosen folder.
   */
  async pick(): Promise<FolderChange> {
    const before = this.path.get();
    try {
      // Cancelling the picker answers like a choice; only the folder read back tells them apart.
      const ran = await this.guard(() => this.call<void>('FileService', 'UserSelectOutputDir').then(() => true));
      if (!ran) return 'unchanged';
    } catch (error) {
      if (isBrowserModePickerError(error)) return 'type-it';
      throw error;
    }
    if ((await this.read()) === before) return 'unchanged';
    this.changes.set((n) => n + 1);
    return 'changed';
  }

  /** A typed folder, checked (and made) by the back end; rejects with its refusal. */
  async set(path: string): Promise<void> {
    await this.call<void>(CONFIG, 'SetOutputDirectory', path.trim());
    this.changes.set((n) => n + 1);
    await this.read();
  }
}

const pageCall: Call = (service, method, ...args) => bridgeCall(service, method, ...args);

export const serviceKey = new ServiceKey(pageCall);
export const outputFolder = new OutputFolder(pageCall, (action) => filePickerGuard.openFilePicker(action));

export function useKeyPresence(): KeyPresence {
  return useStore(serviceKey.presence);
}
