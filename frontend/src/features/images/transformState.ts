// The image-to-image form's page-wide state: source image, prompt list, settings and the
// submission through the transform follower.
import type { JobFollower } from '@/lib/jobs/follower';
import { imageTransformFollower } from '@/lib/jobs/presets';
import type { IndexedTask } from '@/lib/jobs/types';
import { createStore, type Store } from '@/lib/store';
import { defaultFormDeps, type FormDeps } from './deps';
import { PromptListController } from './promptController';
import {
  DEFAULT_TRANSFORM_SETTINGS,
  shownTransform,
  transformFromStored,
  transformToStored,
  type StoredTransformSettings,
  type TransformSettings,
} from './settings';
import { createTransformTasks, type ImageProcessingTask } from './tasks';

export interface SourceImage {
  /** A file path, or a data URI for a picture that has no path (dropped or picked in a browser). */
  sourceImagePath: string;
  /** Always a data URI. */
  sourceImagePreview: string;
}

export const NO_SOURCE: SourceImage = { sourceImagePath: '', sourceImagePreview: '' };

export function hasSourceImage(source: SourceImage): boolean {
  return Boolean(source.sourceImagePath && source.sourceImagePreview);
}

/** A drop hands over a data URI and the item's path (or id, or the data URI again). */
export function sourceFromDrop(dataUri: string, second: string): SourceImage {
  // A media id (grid items without a path) is no file name the back end could read.
  const isPath = second.includes('/') || second.includes('\\');
  return { sourceImagePath: isPath ? second : dataUri, sourceImagePreview: dataUri };
}

const IMAGE_FILES = { accept: 'image/*' };

export class ImageTransformState {
  readonly settings: Store<TransformSettings>;
  readonly source: Store<SourceImage>;
  readonly prompts: PromptListController;

  constructor(
    readonly follower: JobFollower<IndexedTask>,
    private readonly deps: FormDeps = defaultFormDeps,
  ) {
    this.settings = createStore(DEFAULT_TRANSFORM_SETTINGS);
    this.source = createStore(NO_SOURCE);
    this.prompts = new PromptListController(deps);
  }

  async init(): Promise<void> {
    await this.follower.initHttpBase();
    await this.loadSettings();
  }

  async loadSettings(): Promise<void> {
    let stored: StoredTransformSettings;
    try {
      stored = await this.deps.call<StoredTransformSettings>('ConfigManager', 'GetImageTransformSettings');
    } catch (error) {
      this.deps.log('reading the image transform settings failed', error);
      return;
    }
    const shown = transformFromStored(this.settings.get(), stored);
    this.settings.set(shown.settings);
    if (shown.store) await this.storeSettings();
  }

  async update(patch: Partial<TransformSettings>): Promise<void> {
    this.settings.set(shownTransform({ ...this.settings.get(), ...patch }).settings);
    await this.storeSettings();
  }

  /** The image picker; in browser mode the chosen file's content stands for path and preview. */
  async pickSourceImage(): Promise<void> {
    const { call } = this.deps;
    await this.loadSource(async () => {
      const picked = await this.deps.pickFiles(() => call<string>('FileService', 'OpenImageFilePicker'), IMAGE_FILES);
      const first = picked?.[0];
      if (!first) return null;
      if ('file' in first) {
        const dataUri = await this.deps.readDataUri(first.file);
        return { sourceImagePath: dataUri, sourceImagePreview: dataUri };
      }
      return this.readPath(first.path);
    });
  }

  /** "Use as Source" in the media grid; true when the image became the source. */
  selectImageFromGrid(id: string): Promise<boolean> {
    return this.loadSource(async () => this.readPath(await this.deps.call<string>('ImageTransformService', 'GetImagePathFromId', id)));
  }

  dropSourceImage(dataUri: string, second: string): void {
    this.source.set(sourceFromDrop(dataUri, second));
  }

  removeSourceImage(): void {
    this.source.set(NO_SOURCE);
    this.follower.clearRecords();
  }

  buildTasks(): ImageProcessingTask[] {
    return createTransformTasks(
      this.prompts.getCurrentPromptsData(),
      this.prompts.text,
      this.source.get().sourceImagePath,
      this.settings.get(),
    );
  }

  async transform(): Promise<void> {
    if (!this.prompts.text.trim() || !hasSourceImage(this.source.get())) return;
    await this.follower.start(this.buildTasks());
  }

  retry(): Promise<void> {
    return this.follower.retryFailed(() => this.buildTasks());
  }

  cancel(): Promise<void> {
    return this.follower.cancel();
  }

  private async readPath(path: string): Promise<SourceImage | null> {
    if (!path) return null;
    const preview = await this.deps.call<string>('FileService', 'GetFileWithDataURI', path);
    return { sourceImagePath: path, sourceImagePreview: preview };
  }

  /** A new source makes the failures of the old one meaningless: their records go. */
  /** True when a source was loaded; a failure has been told to the user. */
  private async loadSource(read: () => Promise<SourceImage | null>): Promise<boolean> {
    try {
      const source = await read();
      if (!source) return false;
      this.source.set(source);
      this.follower.clearRecords();
      return true;
    } catch (error) {
      this.deps.log('loading the source image failed', error);
      this.deps.notify('error', this.deps.t('toasts.failedToLoadImage'));
      return false;
    }
  }

  private async storeSettings(): Promise<void> {
    try {
      await this.deps.call('ConfigManager', 'UpdateImageTransformSettings', transformToStored(this.settings.get()));
    } catch (error) {
      this.deps.log('storing the image transform settings failed', error);
    }
  }
}

export const imageTransform = new ImageTransformState(imageTransformFollower);
