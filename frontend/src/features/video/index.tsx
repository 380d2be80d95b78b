// The two video forms and what the main screen uses of them.
//
// Mounting: `videoFormSlots[tab]` gives `component`, `init` and `onEnter` in the shape of the main
// screen's form slots, for the tabs "google_video" and "batch_video".
// Operations of the video form (page-wide; they work while the form is hidden):
//   addReferenceImage(dataUri), setStartImage(dataUri), setEndImage(dataUri), clearSourceImages()
//   takeImageFromGrid(dataUri)        a grid image, taken according to the form's mode
//   loadPromptsFromExternal(prompts) a ready list into the form's prompt editor
import { batchVideo } from './batchState';
import { BatchVideoAnimationForm } from './BatchVideoAnimationForm';
import { GoogleVideoGenerationForm } from './GoogleVideoGenerationForm';
import { videoGeneration } from './videoState';

export { BatchVideoAnimationForm } from './BatchVideoAnimationForm';
export { GoogleVideoGenerationForm } from './GoogleVideoGenerationForm';
export { batchVideo, BatchVideoState } from './batchState';
export { videoGeneration, VideoGenerationState } from './videoState';
export type { VideoGenerationTask, VideoMode } from './tasks';

export function addReferenceImage(dataUri: string): void {
  videoGeneration.addReferenceImages([dataUri]);
}

export function setStartImage(dataUri: string): void {
  videoGeneration.setStartImage(dataUri);
}

export function setEndImage(dataUri: string): void {
  videoGeneration.setEndImage(dataUri);
}

export function clearSourceImages(): void {
  videoGeneration.clearSourceImages();
}

export function takeImageFromGrid(dataUri: string): void {
  videoGeneration.takeImageFromGrid(dataUri);
}

export function loadPromptsFromExternal(prompts: readonly string[]): void {
  videoGeneration.prompts.loadPromptsProgrammatically(prompts);
}

export const videoFormSlots = {
  google_video: {
    component: () => <GoogleVideoGenerationForm />,
    init: () => videoGeneration.enter(),
    onEnter: () => void videoGeneration.enter(),
  },
  batch_video: {
    component: () => <BatchVideoAnimationForm />,
    init: () => batchVideo.init(),
    onEnter: () => void batchVideo.enter(),
  },
};
