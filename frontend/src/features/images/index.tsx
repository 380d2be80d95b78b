// The image forms and what the main screen and the prompt factory use of them.
//
// Mounting: `imageFormSlots[tab]` gives `component`, `init` and `onEnter` in the shape of the main
// screen's form slots, for the tabs "google_generator" and "google_transform".
// Operations (page-wide; they work while the form is hidden):
//   loadPromptsFromExternal(tab, prompts)  a ready list into that form's prompt editor
//   getCurrentPromptsData(tab)             { prompts, hasMultiplePrompts } of that form
//   selectImageFromGrid(id)                the transform form's source from a media id
// The main screen switches to "google_transform" itself once selectImageFromGrid has loaded the image.
import { GoogleImageGenerationForm } from './GoogleImageGenerationForm';
import { GoogleImageTransformForm } from './GoogleImageTransformForm';
import { imageGeneration } from './generationState';
import type { PromptsData } from './promptList';
import { imageTransform } from './transformState';

export { GoogleImageGenerationForm } from './GoogleImageGenerationForm';
export { GoogleImageTransformForm } from './GoogleImageTransformForm';
export { PromptHandler, type PromptHandlerHandle, type PromptHandlerProps } from './PromptHandler';
export { PromptListController } from './promptController';
export { imageGeneration, ImageGenerationState } from './generationState';
export { imageTransform, ImageTransformState, type SourceImage } from './transformState';
export type { PromptsData } from './promptList';
export type { ImageGenerationTask, ImageProcessingTask } from './tasks';

export type ImageTab = 'google_generator' | 'google_transform';

const prompts = (tab: ImageTab) => (tab === 'google_transform' ? imageTransform : imageGeneration).prompts;

export function loadPromptsFromExternal(tab: ImageTab, list: readonly string[]): void {
  prompts(tab).loadPromptsProgrammatically(list);
}

export function getCurrentPromptsData(tab: ImageTab): PromptsData {
  return prompts(tab).getCurrentPromptsData();
}

export function selectImageFromGrid(id: string): Promise<boolean> {
  return imageTransform.selectImageFromGrid(id);
}

export const imageFormSlots = {
  google_generator: {
    component: () => <GoogleImageGenerationForm />,
    // The API address first (submission), then the stored settings.
    init: () => imageGeneration.init(),
    onEnter: () => void imageGeneration.loadSettings(),
  },
  google_transform: {
    component: () => <GoogleImageTransformForm />,
    init: () => imageTransform.init(),
    onEnter: () => void imageTransform.loadSettings(),
  },
};
