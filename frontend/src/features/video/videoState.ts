// The video form's page-wide state: mode, images, prompt list, settings (loaded from and stored to
// the shared video record) and the submission through the video follower.
import { PromptListController } from '@/features/images/promptController';
import { randomSeed } from '@/features/images/settings';
import type { JobFollower } from '@/lib/jobs/follower';
import { videoFollower } from '@/lib/jobs/presets';
import type { IndexedTask } from '@/lib/jobs/types';
import { createStore, type Store } from '@/lib/store';
import { defaultVideoDeps, readPicked, type VideoDeps } from './deps';
import {
  DEFAULT_VIDEO_SETTINGS,
  MAX_CONCURRENT,
  setSeedLocked,
  videoFromStored,
  videoToStored,
  type StoredVideoSettings,
  type VideoSettings,
} from './settings';
import {
  appendReferences,
  createVideoGenerationTasks,
  EMPTY_INPUTS,
  fillFrame,
  framesFromStartPicker,
  MAX_REFERENCE_IMAGES,
  modeReady,
  referencePlan,
  type Notice,
  type VideoAspectRatio,
  type VideoGenerationTask,
  type VideoInputs,
  type VideoMode,
} from './tasks';

const MULTI_PICKER = ['FileService', 'OpenMultipleImageFilePicker'] as const;
// The message table has no key for these; they are shown as written.

export class VideoGenerationState {
  readonly settings: Store<VideoSettings>;
  readonly inputs: Store<VideoInputs>;
  readonly prompts: PromptListController;

  constructor(
    readonly follower: JobFollower<IndexedTask>,
    private readonly deps: VideoDeps = defaultVideoDeps,
  ) {
    this.settings = createStore(DEFAULT_VIDEO_SETTINGS);
    this.inputs = createStore(EMPTY_INPUTS);
    this.prompts = new PromptListController(deps);
  }

  /** Start of the main screen and every entry of the tab: the API address and the stored settings. */
  async enter(): Promise<void> {
    await this.follower.initHttpBase();
    await this.loadSettings();
  }

  /** A failure keeps the values on screen. */
  async loadSettings(): Promise<void> {
    let stored: StoredVideoSettings;
    try {
      stored = await this.deps.call<StoredVideoSettings>('ConfigManager', 'GetVideoGeneratorSettings');
    } catch (error) {
      this.deps.log('reading the video settings failed', error);
      return;
    }
    const shown = videoFromStored(this.settings.get(), stored, this.deps.random);
    this.settings.set(shown.settings);
    if (shown.store) await this.storeSettings();
  }

  /** A shown setting changed: take it and store the record. */
  async update(patch: Partial<VideoSettings>): Promise<void> {
    const next = { ...this.settings.get(), ...patch };
    this.settings.set({ ...next, concurrent: Math.min(next.concurrent, MAX_CONCURRENT) });
    await this.storeSettings();
  }

  async setLockSeed(locked: boolean): Promise<void> {
    this.settings.set(setSeedLocked(this.settings.get(), locked, this.deps.random));
    await this.storeSettings();
  }

  /** The ratio is no part of the record, but choosing it stores the record like every shown setting. */
  async setAspectRatio(aspectRatio: VideoAspectRatio): Promise<void> {
    this.patchInputs({ aspectRatio });
    await this.storeSettings();
  }

  setMode(mode: VideoMode): void {
    this.patchInputs({ mode });
  }

  // ---- reference images ----

  async pickReferenceImages(): Promise<void> {
    const { notify } = this.deps;
    const chosen = this.inputs.get().referenceImages.length;
    if (chosen >= MAX_REFERENCE_IMAGES) {
      notify('warning', this.deps.t('prompts.maxReferenceImages'));
      return;
    }
    try {
      const picked = await this.deps.pickImages(() => this.deps.call<string[]>(...MULTI_PICKER));
      if (!picked?.length) return;
      const plan = referencePlan(chosen, picked.length);
      if (plan.notice) this.show(plan.notice);
      const uris = await readPicked(this.deps, picked.slice(0, plan.taken));
      this.addReferenceImages(uris);
    } catch (error) {
      this.deps.log('choosing reference images failed', error);
      notify('error', this.deps.t('prompts.failedToLoadImages'));
    }
  }

  /** Drops and the grid: appended while fewer than three are chosen. */
  addReferenceImages(uris: readonly string[]): void {
    this.patchInputs({ referenceImages: appendReferences(this.inputs.get().referenceImages, uris) });
  }

  removeReferenceImage(index: number): void {
    this.patchInputs({ referenceImages: this.inputs.get().referenceImages.filter((_, i) => i !== index) });
  }

  // ---- start and end frames ----

  async pickStartImage(): Promise<void> {
    await this.pickFrames(2, async (uris, chosen) => {
      const { frames, notice } = framesFromStartPicker(this.inputs.get(), uris, chosen);
      this.patchInputs(frames);
      if (notice) this.show(notice);
    });
  }

  async pickEndImage(): Promise<void> {
    await this.pickFrames(1, async (uris) => this.patchInputs({ endImage: uris[0] }));
  }

  /** A drop on any start/end box, or a grid image: fills the start, then the end. */
  addFrameImage(uri: string): void {
    this.patchInputs(fillFrame(this.inputs.get(), uri));
  }

  setStartImage(uri: string): void {
    this.patchInputs({ startImage: uri });
  }

  setEndImage(uri: string): void {
    this.patchInputs({ endImage: uri });
  }

  /** A grid image for the current mode; the text-only mode takes none. */
  takeImageFromGrid(uri: string): void {
    const { mode } = this.inputs.get();
    if (mode === 'from_ingredients') this.addReferenceImages([uri]);
    else if (mode === 'start_end') this.addFrameImage(uri);
  }

  /** The grid deleted the source: every image of the form goes. */
  clearSourceImages(): void {
    this.patchInputs({ referenceImages: [], startImage: '', endImage: '' });
  }

  // ---- submission ----

  buildTasks(): VideoGenerationTask[] {
    return createVideoGenerationTasks(this.prompts.getCurrentPromptsData(), this.prompts.text, this.inputs.get(), this.settings.get(), {
      newSeed: () => randomSeed(this.deps.random),
    });
  }

  canGenerate(): boolean {
    return Boolean(this.prompts.text.trim()) && modeReady(this.inputs.get());
  }

  async generate(): Promise<void> {
    if (!this.canGenerate()) return;
    await this.follower.start(this.buildTasks());
  }

  retry(): Promise<void> {
    return this.follower.retryFailed(() => this.buildTasks());
  }

  cancel(): Promise<void> {
    return this.follower.cancel();
  }

  private async pickFrames(limit: number, apply: (uris: string[], chosen: number) => Promise<void>): Promise<void> {
    try {
      const picked = await this.deps.pickImages(() => this.deps.call<string[]>(...MULTI_PICKER));
      if (!picked?.length) return;
      // Only the first `limit` are used; a file that cannot be read is a failure here.
      const uris: string[] = [];
      for (const item of picked.slice(0, limit)) {
        uris.push('file' in item ? await this.deps.readDataUri(item.file) : await this.deps.call<string>('FileService', 'GetFileWithDataURI', item.path));
      }
      await apply(uris, picked.length);
    } catch (error) {
      this.deps.log('choosing a frame image failed', error);
      this.deps.notify('error', this.deps.t('toasts.failedToLoadImage'));
    }
  }

  private show(notice: Notice): void {
    this.deps.notify(notice.kind, this.deps.t(notice.key, notice.values));
  }

  private patchInputs(patch: Partial<VideoInputs>): void {
    this.inputs.set({ ...this.inputs.get(), ...patch });
  }

  private async storeSettings(): Promise<void> {
    try {
      await this.deps.call('ConfigManager', 'UpdateVideoGeneratorSettings', videoToStored(this.settings.get()));
    } catch (error) {
      this.deps.log('storing the video settings failed', error);
    }
  }
}

/** The one video form state of the page. */
export const videoGeneration = new VideoGenerationState(videoFollower);
