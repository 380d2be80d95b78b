// The task records the two video forms send, and the rules for the images they take. One stamp per
// build; task_index never changes on retry, so a resent task lands under the same file name.
import { batchStamp, promptSlug } from '@/lib/jobs/fileNames';
import type { FailedEntry } from '@/lib/jobs/follower';
import { randomSeed } from '@/features/images/settings';
import { promptsToSend } from '@/features/images/tasks';
import type { PromptsData } from '@/features/images/promptList';
import type { VideoSettings } from './settings';

export type VideoMode = 'from_prompt' | 'from_ingredients' | 'start_end';
export const VIDEO_MODES: VideoMode[] = ['from_prompt', 'from_ingredients', 'start_end'];

export type VideoAspectRatio = 'VIDEO_ASPECT_RATIO_LANDSCAPE' | 'VIDEO_ASPECT_RATIO_PORTRAIT';
export const VIDEO_LANDSCAPE: VideoAspectRatio = 'VIDEO_ASPECT_RATIO_LANDSCAPE';
export const VIDEO_PORTRAIT: VideoAspectRatio = 'VIDEO_ASPECT_RATIO_PORTRAIT';

export const MAX_REFERENCE_IMAGES = 3;

interface VideoTaskBase {
  provider: 'google_fx';
  client_settings: { filename_prefix: string; task_index: number };
}

export interface VideoFromPromptTask extends VideoTaskBase {
  operation_type: 'generate_video_from_prompt';
  video_from_prompt_params: { prompt: string; aspect_ratio: string; seed: number };
}

export interface VideoFromIngredientsTask extends VideoTaskBase {
  operation_type: 'generate_video_from_ingredients';
  video_from_ingredients_params: { prompt: string; reference_images: string[]; seed: number };
}

export interface VideoStartEndTask extends VideoTaskBase {
  operation_type: 'generate_video_start_end';
  video_start_end_params: { prompt: string; start_image: string; end_image: string; aspect_ratio: string; seed: number };
}

export type VideoGenerationTask = VideoFromPromptTask | VideoFromIngredientsTask | VideoStartEndTask;

/** The images and choices of the video form that go into its tasks. */
export interface VideoInputs {
  mode: VideoMode;
  aspectRatio: VideoAspectRatio;
  /** Data URIs, at most three. */
  referenceImages: string[];
  /** Data URIs; "" when unset. */
  startImage: string;
  endImage: string;
}

export const EMPTY_INPUTS: VideoInputs = {
  mode: 'from_prompt',
  aspectRatio: VIDEO_LANDSCAPE,
  referenceImages: [],
  startImage: '',
  endImage: '',
};

export interface BuildDeps {
  stamp?: string;
  newSeed?: () => number;
}

/** Reference tasks carry no ratio, so the row shows landscape and cannot be changed there. */
export function ratioLocked(mode: VideoMode): boolean {
  return mode === 'from_ingredients';
}

export function shownAspectRatio(inputs: Pick<VideoInputs, 'mode' | 'aspectRatio'>): VideoAspectRatio {
  return ratioLocked(inputs.mode) ? VIDEO_LANDSCAPE : inputs.aspectRatio;
}

function taskFor(prompt: string, seed: number, inputs: VideoInputs, client: VideoTaskBase['client_settings']): VideoGenerationTask {
  const base = { provider: 'google_fx' as const };
  switch (inputs.mode) {
    case 'from_ingredients':
      return {
        ...base,
        operation_type: 'generate_video_from_ingredients',
        client_settings: client,
        video_from_ingredients_params: { prompt, reference_images: [...inputs.referenceImages], seed },
      };
    case 'start_end':
      return {
        ...base,
        operation_type: 'generate_video_start_end',
        client_settings: client,
        video_start_end_params: { prompt, start_image: inputs.startImage, end_image: inputs.endImage, aspect_ratio: inputs.aspectRatio, seed },
      };
    default:
      return {
        ...base,
        operation_type: 'generate_video_from_prompt',
        client_settings: client,
        video_from_prompt_params: { prompt, aspect_ratio: inputs.aspectRatio, seed },
      };
  }
}

/** The video form's tasks: prompt by prompt, copy by copy. */
export function createVideoGenerationTasks(
  data: PromptsData,
  text: string,
  inputs: VideoInputs,
  settings: VideoSettings,
  { stamp = batchStamp(), newSeed = () => randomSeed() }: BuildDeps = {},
): VideoGenerationTask[] {
  const tasks: VideoGenerationTask[] = [];
  promptsToSend(data, text).forEach((prompt, i) => {
    for (let b = 0; b < settings.batchSize; b++) {
      const seed = settings.seedLocked ? settings.seed : newSeed();
      tasks.push(
        taskFor(prompt, seed, inputs, {
          filename_prefix: `${i + 1}_${b + 1}_${seed}_${promptSlug(prompt)}_${stamp}`,
          task_index: i * settings.batchSize + b,
        }),
      );
    }
  });
  return tasks;
}

/** The batch form's tasks: image by image, copy by copy; each image is the single reference. */
export function createBatchVideoTasks(
  images: readonly string[],
  prompt: string,
  settings: VideoSettings,
  { stamp = batchStamp(), newSeed = () => randomSeed() }: BuildDeps = {},
): VideoFromIngredientsTask[] {
  const slug = promptSlug(prompt);
  const perImage = settings.batchSize;
  const tasks: VideoFromIngredientsTask[] = [];
  images.forEach((image, i) => {
    for (let v = 0; v < perImage; v++) {
      const seed = settings.seedLocked ? settings.seed : newSeed();
      tasks.push({
        provider: 'google_fx',
        operation_type: 'generate_video_from_ingredients',
        client_settings: { filename_prefix: `${perImage}_${i + 1}_${v + 1}_${seed}_${slug}_${stamp}`, task_index: tasks.length },
        video_from_ingredients_params: { prompt, reference_images: [image], seed },
      });
    }
  });
  return tasks;
}

/** The recorded tasks of the failed indexes, unchanged (same seeds, same names), in index order. */
export function recordedRetryTasks<T>(failed: ReadonlyMap<number, FailedEntry<T>>, recorded: ReadonlyMap<number, T>): T[] {
  return [...failed.keys()]
    .sort((a, b) => a - b)
    .map((index) => failed.get(index)?.task ?? recorded.get(index))
    .filter((task): task is T => task !== undefined);
}

/** The video form's button count: per prompt, times the loaded list when there is one. */
export function videoRequestCount(batchSize: number, loadedPrompts: number): number {
  return loadedPrompts > 0 ? batchSize * loadedPrompts : batchSize;
}

export function batchRequestCount(images: number, perImage: number): number {
  return Math.max(images * perImage, perImage);
}

/** Whether the inputs of the chosen mode are complete (the prompt aside). */
export function modeReady(inputs: VideoInputs): boolean {
  if (inputs.mode === 'from_ingredients') return inputs.referenceImages.length >= 1 && inputs.referenceImages.length <= MAX_REFERENCE_IMAGES;
  if (inputs.mode === 'start_end') return Boolean(inputs.startImage);
  return true;
}

/** A notice to show, by message key, for the caller to translate. */
export type Notice = { kind: 'warning' | 'info'; key: string; values?: Record<string, unknown> };

/** How many picked images fit beside the chosen ones, and the warning when some are left out. */
export function referencePlan(chosen: number, picked: number): { taken: number; notice?: Notice } {
  const taken = Math.max(0, Math.min(picked, MAX_REFERENCE_IMAGES - chosen));
  return taken < picked
    ? { taken, notice: { kind: 'warning', key: 'prompts.referencesPartlyAdded', values: { taken, count: picked } } }
    : { taken };
}

/** Appends while fewer than three are chosen; the rest is dropped. */
export function appendReferences(current: readonly string[], added: readonly string[]): string[] {
  return [...current, ...added].slice(0, Math.max(MAX_REFERENCE_IMAGES, current.length));
}

export type Frames = Pick<VideoInputs, 'startImage' | 'endImage'>;

/** One image dropped (or handed over by the grid): the start if unset, else the end if unset. */
export function fillFrame(frames: Frames, image: string): Frames {
  if (!frames.startImage) return { ...frames, startImage: image };
  if (!frames.endImage) return { ...frames, endImage: image };
  return frames;
}

/**
 * The start picker's choice (`images` read from the first two of `chosen` files): the first is the
 * start, a second fills an unset end. With more than two chosen the user is told that two were used.
 */
export function framesFromStartPicker(
  frames: Frames,
  images: readonly string[],
  chosen: number = images.length,
): { frames: Frames; notice?: Notice } {
  if (images.length === 0) return { frames };
  const next = { startImage: images[0], endImage: images.length >= 2 && !frames.endImage ? images[1] : frames.endImage };
  return chosen > 2 ? { frames: next, notice: { kind: 'info', key: 'prompts.startEndLoaded' } } : { frames: next };
}
