// The text-to-image form's page-wide state: its prompt list, its settings (loaded from and stored
// to the settings file) and the submission through the image generation follower.
import type { JobFollower } from '@/lib/jobs/follower';
import { imageGenerationFollower } from '@/lib/jobs/presets';
import type { IndexedTask } from '@/lib/jobs/types';
import { createStore, type Store } from '@/lib/store';
import { defaultFormDeps, type FormDeps } from './deps';
import { PromptListController } from './promptController';
import {
  DEFAULT_GENERATOR_SETTINGS,
  generatorFromStored,
  generatorToStored,
  setSeedLocked,
  shownGenerator,
  randomSeed,
  type GeneratorSettings,
  type StoredGeneratorSettings,
} from './settings';
import { createGoogleGenerationTasks, type ImageGenerationTask } from './tasks';

export class ImageGenerationState {
  readonly settings: Store<GeneratorSettings>;
  readonly prompts: PromptListController;

  constructor(
    readonly follower: JobFollower<IndexedTask>,
    private readonly deps: FormDeps = defaultFormDeps,
  ) {
    this.settings = createStore(DEFAULT_GENERATOR_SETTINGS);
    this.prompts = new PromptListController(deps);
  }

  /** Start of the main screen: the API address first, then the stored settings. */
  async init(): Promise<void> {
    await this.follower.initHttpBase();
    await this.loadSettings();
  }

  /** At start and on every entry of the tab. A failure keeps the values on screen. */
  async loadSettings(): Promise<void> {
    let stored: StoredGeneratorSettings;
    try {
      stored = await this.deps.call<StoredGeneratorSettings>('ConfigManager', 'GetImageGeneratorSettings');
    } catch (error) {
      this.deps.log('reading the image generation settings failed', error);
      return;
    }
    const shown = generatorFromStored(this.settings.get(), stored, this.deps.random);
    this.settings.set(shown.settings);
    if (shown.store) await this.storeSettings();
  }

  /** A shown setting changed: take it and store the record. */
  async update(patch: Partial<GeneratorSettings>): Promise<void> {
    this.settings.set(shownGenerator({ ...this.settings.get(), ...patch }).settings);
    await this.storeSettings();
  }

  async setLockSeed(locked: boolean): Promise<void> {
    this.settings.set(setSeedLocked(this.settings.get(), locked, this.deps.random));
    await this.storeSettings();
  }

  /** The tasks for the prompts and settings of this moment (also the retry's rebuild). */
  buildTasks(): ImageGenerationTask[] {
    return createGoogleGenerationTasks(this.prompts.getCurrentPromptsData(), this.prompts.text, this.settings.get(), {
      newSeed: () => randomSeed(this.deps.random),
    });
  }

  async generate(): Promise<void> {
    if (!this.prompts.text.trim()) return;
    await this.follower.start(this.buildTasks());
  }

  retry(): Promise<void> {
    return this.follower.retryFailed(() => this.buildTasks());
  }

  cancel(): Promise<void> {
    return this.follower.cancel();
  }

  private async storeSettings(): Promise<void> {
    try {
      await this.deps.call('ConfigManager', 'UpdateImageGeneratorSettings', generatorToStored(this.settings.get()));
    } catch (error) {
      this.deps.log('storing the image generation settings failed', error);
    }
  }
}

/** The one generation form state of the page. */
export const imageGeneration = new ImageGenerationState(imageGenerationFollower);
