import { call } from '@/bridge';

// What the grid tells the main screen: an image picked as a form's source ("image-selected" with
// its media id) and a source that was deleted from the folder ("source-cleared"). The main screen
// subscribes once; MediaGrid also takes the same two as callbacks. The other way, a screen asks
// the grid to show a file (a job's result in the history): the grid selects and focuses it. The
// info panel hands a file's prompt or settings to the image form ("use-details").

export type ImageSelectedHandler = (id: string) => void;
export type SourceClearedHandler = () => void;
export type RevealHandler = (path: string) => void;

/** What the info panel hands to the image form: the prompt, or the settings a file was made with. */
export interface DetailsHandoff {
  prompt?: string;
  aspectRatio?: string;
  seed?: number;
  negativePrompt?: string;
  provider?: string;
}
export type UseDetailsHandler = (use: DetailsHandoff) => void;

const selectedHandlers = new Set<ImageSelectedHandler>();
const clearedHandlers = new Set<SourceClearedHandler>();
const revealHandlers = new Set<RevealHandler>();
const useDetailsHandlers = new Set<UseDetailsHandler>();

export const mediaHandoff = {
  onReveal(handler: RevealHandler): () => void {
    revealHandlers.add(handler);
    return () => void revealHandlers.delete(handler);
  },
  /** Asks the grid to show the file at `path`, selected and focused. */
  emitReveal(path: string): void {
    for (const handler of [...revealHandlers]) safely(() => handler(path));
  },
  onImageSelected(handler: ImageSelectedHandler): () => void {
    selectedHandlers.add(handler);
    return () => void selectedHandlers.delete(handler);
  },
  onSourceCleared(handler: SourceClearedHandler): () => void {
    clearedHandlers.add(handler);
    return () => void clearedHandlers.delete(handler);
  },
  emitImageSelected(id: string): void {
    for (const handler of [...selectedHandlers]) safely(() => handler(id));
  },
  emitSourceCleared(): void {
    for (const handler of [...clearedHandlers]) safely(() => handler());
  },
  onUseDetails(handler: UseDetailsHandler): () => void {
    useDetailsHandlers.add(handler);
    return () => void useDetailsHandlers.delete(handler);
  },
  emitUseDetails(use: DetailsHandoff): void {
    for (const handler of [...useDetailsHandlers]) safely(() => handler(use));
  },
};

function safely(run: () => void): void {
  try {
    run();
  } catch (error) {
    console.error('a media hand-off handler failed', error);
  }
}

/**
 * The picture behind a media id, as the forms take it: its path and its content as a data URI.
 * For the main screen's handling of "image-selected".
 */
export async function readGridImage(id: string): Promise<{ path: string; dataUri: string }> {
  const path = await call<string>('FileService', 'GetImagePathFromId', id);
  const dataUri = await call<string>('FileService', 'GetFileWithDataURI', path);
  return { path, dataUri };
}

/**
 * Tells whether deleting media removes the transform form's current source. The grid only sees
 * the source as a preview (a data URI), so it remembers the id it handed over and the first
 * preview that followed; a different preview later means the user chose another source.
 */
export class SourceTracker {
  private id: string | null = null;
  private preview: string | null = null;

  handedOver(id: string): void {
    this.id = id;
    this.preview = null;
  }

  observePreview(preview: string | null | undefined): void {
    if (this.id === null || !preview) return;
    if (this.preview === null) this.preview = preview;
    else if (preview !== this.preview) this.id = null;
  }

  /** True (once) when `deleted` holds the handed-over id while a source is shown. */
  deleted(deleted: Iterable<string>, preview: string | null | undefined): boolean {
    if (this.id === null || !preview) return false;
    for (const id of deleted) {
      if (id === this.id) {
        this.id = null;
        this.preview = null;
        return true;
      }
    }
    return false;
  }
}
