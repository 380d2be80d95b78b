import type { BulkDeletionResult, MediaFile } from './types';

// The media list of the output folder and what changes it: listings, deletions, the folder.
// The grid reads one snapshot; every change makes a new one.

export interface MediaLibrarySnapshot {
  media: readonly MediaFile[];
  refreshing: boolean;
  outputDirectory: string;
  /** Ids that appeared in one of the last listings, each kept for a while for its highlight. */
  newIds: ReadonlySet<string>;
}

/** What the library needs from the back end. */
export interface MediaBackend {
  listMedia(): Promise<MediaFile[] | null>;
  outputDirectory(): Promise<string>;
  deleteOne(id: string): Promise<void>;
  deleteMany(ids: string[]): Promise<BulkDeletionResult>;
}

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
export type Notify = (kind: ToastKind, message: string) => void;
export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface MediaLibraryOptions {
  backend: MediaBackend;
  notify: Notify;
  t: Translate;
  /** How long a new id stays highlighted. */
  newForMs?: number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export const NEW_MEDIA_HIGHLIGHT_MS = 2000;
// These three have no entry in the message tables and are shown as written.
export const LOAD_FAILED_TEXT = 'Failed to load media files';
export const OPEN_DIRECTORY_FAILED_TEXT = 'Failed to open directory';
export const OPEN_MEDIA_FAILED_TEXT = 'Failed to open media file';

export class MediaLibrary {
  private snapshot: MediaLibrarySnapshot = { media: [], refreshing: false, outputDirectory: '', newIds: new Set() };
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<unknown>();
  private readonly backend: MediaBackend;
  private readonly notify: Notify;
  private readonly t: Translate;
  private readonly newForMs: number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(options: MediaLibraryOptions) {
    this.backend = options.backend;
    this.notify = options.notify;
    this.t = options.t;
    this.newForMs = options.newForMs ?? NEW_MEDIA_HIGHLIGHT_MS;
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  get = (): MediaLibrarySnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Stops the highlight timers; the grid calls it when it goes away. */
  dispose(): void {
    for (const handle of this.timers) this.clearTimer(handle);
    this.timers.clear();
  }

  /**
   * Lists the folder again. A refresh asked for while one runs is dropped: the running one already
   * reads the folder after the change that prompted the second.
   */
  async refresh(): Promise<void> {
    if (this.snapshot.refreshing) return;
    const before = new Set(this.snapshot.media.map((item) => item.id));
    this.update({ refreshing: true });
    try {
      const listed = (await this.backend.listMedia()) ?? [];
      const added = listed.filter((item) => !before.has(item.id)).map((item) => item.id);
      this.update({ media: listed, refreshing: false, newIds: added.length ? union(this.snapshot.newIds, added) : this.snapshot.newIds });
      if (added.length) this.forgetLater(added);
    } catch (error) {
      console.error('listing the output folder failed', error);
      this.update({ refreshing: false });
      this.notify('error', LOAD_FAILED_TEXT);
    }
  }

  async readOutputDirectory(): Promise<void> {
    try {
      const directory = await this.backend.outputDirectory();
      this.update({ outputDirectory: typeof directory === 'string' ? directory : '' });
    } catch (error) {
      console.error('reading the output folder failed', error);
    }
  }

  /** Deletes one file; true when it is gone. A failure lists again to show what the folder holds. */
  async deleteOne(id: string): Promise<boolean> {
    if (!this.snapshot.media.some((item) => item.id === id)) {
      this.notify('error', this.t('images.imageNotFound'));
      return false;
    }
    try {
      await this.backend.deleteOne(id);
    } catch (error) {
      console.error(`deleting ${id} failed`, error);
      void this.refresh();
      this.notify('error', this.t('toasts.failedToDeleteImage'));
      return false;
    }
    this.removeIds([id]);
    this.notify('success', this.t('toasts.imageDeleted'));
    return true;
  }

  /** Deletes several files; returns the ids that are gone. */
  async deleteMany(ids: string[]): Promise<string[]> {
    let result: BulkDeletionResult;
    try {
      result = await this.backend.deleteMany(ids);
    } catch (error) {
      console.error('deleting the selection failed', error);
      void this.refresh();
      this.notify('error', this.t('toasts.failedToDeleteImages'));
      return [];
    }
    const gone = (result?.results ?? []).filter((entry) => entry.success).map((entry) => entry.image_id);
    for (const entry of result?.results ?? []) {
      if (!entry.success) console.error(`deleting ${entry.image_id} failed: ${entry.error ?? ''}`);
    }
    this.removeIds(gone);
    const success = result?.success_count ?? gone.length;
    const total = result?.total_count ?? ids.length;
    const failed = result?.failure_count ?? total - success;
    if (failed === 0) this.notify('success', this.t('toasts.imagesDeleted', { count: success }));
    else if (success === 0) this.notify('error', this.t('toasts.allImagesFailed', { count: total }));
    else this.notify('warning', this.t('toasts.someImagesFailed', { success, total, failed }));
    return gone;
  }

  private removeIds(ids: string[]): void {
    if (!ids.length) return;
    const gone = new Set(ids);
    this.update({ media: this.snapshot.media.filter((item) => !gone.has(item.id)) });
  }

  private forgetLater(ids: string[]): void {
    const handle = this.setTimer(() => {
      this.timers.delete(handle);
      const newIds = new Set(this.snapshot.newIds);
      for (const id of ids) newIds.delete(id);
      this.update({ newIds });
    }, this.newForMs);
    this.timers.add(handle);
  }

  private update(change: Partial<MediaLibrarySnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

function union(set: ReadonlySet<string>, more: string[]): Set<string> {
  const next = new Set(set);
  for (const id of more) next.add(id);
  return next;
}
