import type { DetailsHandoff } from './handoff';
import type { FileDetails } from './types';

// From a file's details to what the image form takes: its prompt, its aspect ratio in the form's
// terms and its seed. Details come from files other programs may have written, so every value is
// checked before it reaches the form.

const FORM_RATIOS = {
  landscape: 'IMAGE_ASPECT_RATIO_LANDSCAPE',
  portrait: 'IMAGE_ASPECT_RATIO_PORTRAIT',
  square: 'IMAGE_ASPECT_RATIO_SQUARE',
} as const;

/**
 * The image form's aspect ratio for a recorded one: ours ("IMAGE_ASPECT_RATIO_PORTRAIT", a video's
 * "VIDEO_ASPECT_RATIO_LANDSCAPE") or a plain "16:9"; null when it names none of the three.
 */
export function imageFormRatio(recorded: string): string | null {
  const text = recorded.trim().toUpperCase();
  for (const [word, value] of Object.entries(FORM_RATIOS)) if (text.includes(word.toUpperCase())) return value;
  const sides = /^(\d+(?:\.\d+)?)\s*[:x/]\s*(\d+(?:\.\d+)?)$/i.exec(text);
  if (!sides) return null;
  const [width, height] = [Number(sides[1]), Number(sides[2])];
  if (!(width > 0 && height > 0)) return null;
  return width > height ? FORM_RATIOS.landscape : width < height ? FORM_RATIOS.portrait : FORM_RATIOS.square;
}

/** The prompt a file was made with: our record's, else the one other tools left. */
export function promptOf(details: FileDetails): string {
  return details.ours?.prompt || details.prompt || '';
}

export function negativePromptOf(details: FileDetails): string {
  return details.ours?.negative_prompt || details.negative_prompt || '';
}

/** "Use settings": what of our record the image form can take; empty when nothing. */
export function settingsOf(details: FileDetails): DetailsHandoff {
  const ours = details.ours;
  const use: DetailsHandoff = {};
  const ratio = imageFormRatio(ours?.aspect_ratio ?? '');
  if (ratio) use.aspectRatio = ratio;
  if (typeof ours?.seed === 'number' && Number.isSafeInteger(ours.seed) && ours.seed >= 0) use.seed = ours.seed;
  const negative = negativePromptOf(details);
  if (negative) use.negativePrompt = negative;
  if (ours?.provider) use.provider = ours.provider;
  return use;
}

/** Whether "Use settings" has anything the image form shows (it has no provider or negative prompt). */
export function hasFormSettings(use: DetailsHandoff): boolean {
  return use.aspectRatio !== undefined || use.seed !== undefined;
}

/** The parts of the image form a hand-off changes. */
export interface ImageFormTarget {
  prompts: { store: { set(list: { prompts: string[]; index: number; text: string }): void } };
  loadSettings(): Promise<void>;
  update(patch: { aspectRatio?: string; seed?: number; seedLocked?: boolean }): Promise<void>;
}

/**
 * Puts a hand-off into the image form. A prompt replaces what the prompt box holds (a loaded list
 * too: the user asked for this one prompt). Settings wait for the form's own reading of the stored
 * ones, which entering its tab starts, so that reading cannot overwrite them; a seed is locked, or
 * the form would draw a new one for each picture.
 */
export async function applyToImageForm(form: ImageFormTarget, use: DetailsHandoff): Promise<void> {
  if (use.prompt) form.prompts.store.set({ prompts: [], index: 0, text: use.prompt });
  if (!hasFormSettings(use)) return;
  await form.loadSettings();
  await form.update({
    ...(use.aspectRatio ? { aspectRatio: use.aspectRatio } : {}),
    ...(use.seed !== undefined ? { seed: use.seed, seedLocked: true } : {}),
  });
}
