// What the video forms take from the page: the image forms' dependencies plus the multi-image
// picker and plain HTTP access to the localhost API (the batch form posts there itself). Tests pass
// their own.
import { sessionToken } from '@/bridge';
import { defaultFormDeps, type FormDeps } from '@/features/images/deps';
import { filePickerGuard, pickFiles, type PickedFile } from '@/lib/jobs/pickers';

export interface VideoDeps extends FormDeps {
  /** A native multi-image picker through the page's one guard; the browser's file input in browser mode. */
  pickImages: (native: () => Promise<string[] | null | undefined>) => Promise<PickedFile[] | undefined>;
  fetch: typeof fetch;
  /** The session token the localhost API asks for. */
  token: () => string | null;
}

export const IMAGE_FILES = { accept: 'image/*', multiple: true };

export const defaultVideoDeps: VideoDeps = {
  ...defaultFormDeps,
  pickImages: (native) => pickFiles(native, IMAGE_FILES, filePickerGuard),
  fetch: (input, init) => globalThis.fetch(input, init),
  token: () => sessionToken(),
};

/** Reads picked files into data URIs in order; a file that cannot be read is skipped. */
export async function readPicked(deps: VideoDeps, picked: PickedFile[]): Promise<string[]> {
  const uris: string[] = [];
  for (const item of picked) {
    try {
      uris.push('file' in item ? await deps.readDataUri(item.file) : await deps.call<string>('FileService', 'GetFileWithDataURI', item.path));
    } catch (error) {
      deps.log('a picked image could not be read', error);
    }
  }
  return uris;
}
