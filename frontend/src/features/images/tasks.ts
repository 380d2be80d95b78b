// The task records the two image forms send, built from the prompt data and the form's settings.
// One stamp per build; task_index runs prompt by prompt, copy by copy, and never changes on retry,
// so a resent task lands under the same file-name position.
import { batchStamp, promptSlug } from '@/lib/jobs/fileNames';
import type { PromptsData } from './promptList';
import { LANDSCAPE, randomSeed, type GeneratorSettings, type TransformSettings } from './settings';

export interface ImageGenerationTask {
  provider: 'google_fx';
  google_params: { prompt: string; seed: number; aspect_ratio: string };
  client_settings: {
    resize_height: number;
    filename_prefix: string;
    img_resize_enabled: boolean;
    aspect_ratio_correction_enabled: boolean;
    task_index: number;
  };
}

export interface ImageProcessingTask {
  provider: 'google_fx';
  operation: 'transform';
  google_transform_params: { input_image: string; prompt: string };
  client_settings: {
    filename_prefix: string;
    task_index: number;
    img_resize_enabled: boolean;
    resize_height: number;
    aspect_ratio_correction_enabled: boolean;
  };
}

export interface BuildDeps {
  stamp?: string;
  newSeed?: () => number;
}

/** The prompts a press works on: the loaded list, else the one text in the box. */
export function promptsToSend(data: PromptsData, text: string): string[] {
  return data.hasMultiplePrompts ? data.prompts : [text];
}

/** How many outputs a press asks for. */
export function requestCount(batchSize: number, data: Pick<PromptsData, 'prompts' | 'hasMultiplePrompts'>): number {
  return batchSize * (data.hasMultiplePrompts ? data.prompts.length : 1);
}

function eachCopy<T>(prompts: string[], batchSize: number, make: (prompt: string, i: number, b: number, index: number) => T): T[] {
  const tasks: T[] = [];
  prompts.forEach((prompt, i) => {
    for (let b = 0; b < batchSize; b++) tasks.push(make(prompt, i, b, i * batchSize + b));
  });
  return tasks;
}

export function createGoogleGenerationTasks(
  data: PromptsData,
  text: string,
  settings: GeneratorSettings,
  { stamp = batchStamp(), newSeed = () => randomSeed() }: BuildDeps = {},
): ImageGenerationTask[] {
  return eachCopy(promptsToSend(data, text), settings.batchSize, (prompt, i, b, index) => {
    const seed = settings.seedLocked ? (settings.seed ?? 0) : newSeed();
    return {
      provider: 'google_fx',
      google_params: { prompt, seed, aspect_ratio: settings.aspectRatio || LANDSCAPE },
      client_settings: {
        resize_height: settings.resizeHeight,
        filename_prefix: `${i + 1}_${b + 1}_${seed}_${promptSlug(prompt)}_${stamp}`,
        img_resize_enabled: settings.imgResizeEnabled,
        aspect_ratio_correction_enabled: true,
        task_index: index,
      },
    };
  });
}

export function createTransformTasks(
  data: PromptsData,
  text: string,
  sourceImagePath: string,
  settings: TransformSettings,
  { stamp = batchStamp() }: Pick<BuildDeps, 'stamp'> = {},
): ImageProcessingTask[] {
  return eachCopy(promptsToSend(data, text), settings.batchSize, (prompt, i, b, index) => ({
    provider: 'google_fx',
    operation: 'transform',
    google_transform_params: { input_image: sourceImagePath, prompt },
    client_settings: {
      filename_prefix: `${i + 1}_${b + 1}_${promptSlug(prompt)}_${stamp}`,
      task_index: index,
      img_resize_enabled: settings.imgResizeEnabled,
      resize_height: settings.resizeHeight,
      aspect_ratio_correction_enabled: settings.aspectRatioCorrectionEnabled,
    },
  }));
}
