// The batch form's page-wide state: its image list (with the upload of dropped images), the shared
// prompt, its own settings, and a submission of its own: it looks the API address up before every
// send, waits up to 15 minutes, and does not fall back to the bound method when that post fails.
import { errorText } from '@/lib/jobs/errorText';
import type { PickedFile } from '@/lib/jobs/pickers';
import type { JobFollower } from '@/lib/jobs/follower';
import { batchVideoFollower } from '@/lib/jobs/presets';
import { findHttpBase, postJson } from '@/lib/jobs/submit';
import type { IndexedTask } from '@/lib/jobs/types';
import { languageState } from '@/lib/i18n';
import { createStore, type Store } from '@/lib/store';
import { defaultVideoDeps, type VideoDeps } from './deps';
import { batchFromStored, batchToStored, initialBatchSettings, MAX_CONCURRENT, MAX_VIDEOS_PER_IMAGE, setSeedLocked, type StoredVideoSettings, type VideoSettings } from './settings';
import { createBatchVideoTasks, recordedRetryTasks } from './tasks';
import { DropUploadQueue, savePreviewImage } from './uploadQueue';
import { randomSeed } from '@/features/images/settings';

export const SUBMIT_LIMIT_MS = 15 * 60 * 1000;
const ENDPOINT = '/api/generate-videos';

export interface BatchImages {
  /** File paths: picked files, or the temporary copies of dropped ones (data URIs in browser mode). */
  images: string[];
  /** Same order: data URIs, the API's addresses for dropped images, "" when unreadable. */
  previews: string[];
  uploading: boolean;
}

const NO_IMAGES: BatchImages = { images: [], previews: [], uploading: false };

export class BatchVideoState {
  readonly settings: Store<VideoSettings>;
  readonly images: Store<BatchImages>;
  readonly prompt: Store<string>;
  /** The API address read when the form was last shown; dropped images are saved there. */
  uploadBase = '';
  private readonly queue: DropUploadQueue;

  constructor(
    readonly follower: JobFollower<IndexedTask>,
    private readonly deps: VideoDeps = defaultVideoDeps,
    private readonly language: () => string = () => languageState.snapshot.effectiveLanguage,
  ) {
    this.settings = createStore(initialBatchSettings(deps.random));
    this.images = createStore(NO_IMAGES);
    this.prompt = createStore('');
    this.queue = new DropUploadQueue({
      save: (dataUri) => savePreviewImage(this.uploadBase, dataUri, deps),
      onSaved: (saved) =>
        this.patchImages((list) => ({
          images: [...list.images, ...saved.map((s) => s.file_path)],
          previews: [...list.previews, ...saved.map((s) => s.http_url)],
        })),
      onUploading: (uploading) => this.patchImages(() => ({ uploading })),
      log: deps.log,
    });
  }

  /** Start of the main screen: the concurrency, then the video service makes its output folder. */
  async init(): Promise<void> {
    await this.enter();
    try {
      await this.deps.call('VideoGenerationService', 'Initialize');
    } catch (error) {
      this.deps.log('initialising the video service failed', error);
    }
  }

  /** Every entry of the tab: the concurrency and the API address again. */
  async enter(): Promise<void> {
    this.uploadBase = await findHttpBase(this.deps.call);
    try {
      const stored = await this.deps.call<StoredVideoSettings>('ConfigManager', 'GetVideoGeneratorSettings');
      this.settings.set(batchFromStored(this.settings.get(), stored));
    } catch (error) {
      this.deps.log('reading the video settings failed', error);
    }
  }

  /** Changes stay on the form; they are stored at generate and retry only. */
  update(patch: Partial<VideoSettings>): void {
    const next = { ...this.settings.get(), ...patch };
    this.settings.set({
      ...next,
      concurrent: Math.min(next.concurrent, MAX_CONCURRENT),
      batchSize: Math.min(Math.max(next.batchSize, 1), MAX_VIDEOS_PER_IMAGE),
    });
  }

  setLockSeed(locked: boolean): void {
    this.settings.set(setSeedLocked(this.settings.get(), locked, this.deps.random));
  }

  setPrompt(text: string): void {
    this.prompt.set(text);
  }

  // ---- images ----

  async pickImages(): Promise<void> {
    const { call, notify, t } = this.deps;
    let picked: PickedFile[] | undefined;
    try {
      picked = await this.deps.pickImages(() => call<string[]>('FileService', 'OpenMultipleImageFilePicker'));
    } catch (error) {
      this.deps.log('choosing batch images failed', error);
      notify('error', t('toasts.failedToLoadImage'));
      return;
    }
    if (!picked?.length) return;
    const images: string[] = [];
    const previews: string[] = [];
    for (const item of picked) {
      if ('file' in item) {
        // A browser gives no path: the content stands for both (the back end takes data URIs too).
        const dataUri = await this.readOrEmpty(() => this.deps.readDataUri(item.file));
        images.push(dataUri);
        previews.push(dataUri);
      } else {
        images.push(item.path);
        previews.push(await this.readOrEmpty(() => call<string>('FileService', 'GetFileWithDataURI', item.path)));
      }
    }
    this.patchImages((list) => ({ images: [...list.images, ...images], previews: [...list.previews, ...previews] }));
    notify('success', t('toasts.imagesAdded', { count: picked.length }));
  }

  dropImage(dataUri: string): void {
    this.queue.add(dataUri);
  }

  removeImage(index: number): void {
    this.patchImages((list) => ({
      images: list.images.filter((_, i) => i !== index),
      previews: list.previews.filter((_, i) => i !== index),
    }));
  }

  clearImages(): void {
    this.patchImages(() => ({ images: [], previews: [] }));
  }

  // ---- submission ----

  canGenerate(): boolean {
    return !this.follower.state.busy && this.images.get().images.length > 0 && Boolean(this.prompt.get().trim());
  }

  async generate(): Promise<void> {
    if (!this.canGenerate()) return;
    // Busy at once, so a second press cannot send the batch again before the job starts.
    this.follower.store.set((state) => ({ ...state, busy: true, taskMap: new Map(), failedMap: new Map() }));
    await this.storeSettings();
    const tasks = createBatchVideoTasks(this.images.get().images, this.prompt.get(), this.settings.get(), {
      newSeed: () => randomSeed(this.deps.random),
    });
    this.follower.store.set((state) => ({ ...state, taskMap: new Map(tasks.map((task) => [task.client_settings.task_index, task])) }));
    this.follower.expectJob(tasks);
    try {
      await this.send(tasks);
      this.deps.notify('info', this.deps.t('toasts.generationStarted', { count: tasks.length }));
    } catch (error) {
      this.fail('toasts.failedToStartGeneration', error);
    }
  }

  /** Resends the recorded tasks of the failed indexes unchanged: same seeds, same file names. */
  async retry(): Promise<void> {
    const { failedMap, taskMap } = this.follower.state;
    if (failedMap.size === 0) return;
    const tasks = recordedRetryTasks(failedMap, taskMap);
    if (tasks.length === 0) {
      // Failures of a job this form did not send: it holds no records to resend.
      this.follower.store.set((state) => ({ ...state, failedMap: new Map() }));
      return;
    }
    this.follower.store.set((state) => ({ ...state, busy: true, failedMap: new Map() }));
    await this.storeSettings();
    this.follower.expectJob(tasks);
    try {
      await this.send(tasks);
      this.deps.notify('info', this.deps.t('tasks.retryingFailedGenerations'));
    } catch (error) {
      this.fail('toasts.failedToRetryGeneration', error);
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.deps.call('VideoGenerationService', 'CancelVideoGeneration');
    } catch (error) {
      this.deps.log('cancelling the video job failed', error);
    }
  }

  private async send(tasks: unknown[]): Promise<void> {
    const base = await findHttpBase(this.deps.call);
    if (!base) {
      await this.deps.call('VideoGenerationService', 'ProcessVideoGenerationTasks', tasks);
      return;
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), SUBMIT_LIMIT_MS);
    try {
      await postJson(base + ENDPOINT, tasks, this.deps, abort.signal);
    } catch (error) {
      throw abort.signal.aborted ? new Error(this.deps.t('tasks.requestTimeout')) : error;
    } finally {
      clearTimeout(timer);
    }
  }

  private fail(key: string, error: unknown): void {
    this.follower.dropExpectation();
    this.follower.store.set((state) => ({ ...state, busy: false }));
    this.deps.notify('error', `${this.deps.t(key)}: ${errorText(error, this.language())}`);
  }

  private async readOrEmpty(read: () => Promise<string>): Promise<string> {
    try {
      return await read();
    } catch (error) {
      this.deps.log('a batch image could not be read', error);
      return '';
    }
  }

  private patchImages(patch: (list: BatchImages) => Partial<BatchImages>): void {
    const list = this.images.get();
    this.images.set({ ...list, ...patch(list) });
  }

  private async storeSettings(): Promise<void> {
    try {
      await this.deps.call('ConfigManager', 'UpdateVideoGeneratorSettings', batchToStored(this.settings.get()));
    } catch (error) {
      this.deps.log('storing the video settings failed', error);
    }
  }
}

/** The one batch form state of the page. */
export const batchVideo = new BatchVideoState(batchVideoFollower);
