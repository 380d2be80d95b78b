// Where the viewer loads a file from, and the pictures it loads ahead.
import type { MediaFile } from '@/features/media/types';
import { mediaUrl } from '@/features/media/urls';

/**
 * Bound asked of the image server, which only ever shrinks: pictures up to this size come at their
 * own size, so 1:1 shows every pixel. Larger ones are beyond what the page can draw at once anyway.
 */
export const FULL_SIZE_BOUND = 16384;
/** The server re-encodes what it serves; at the top quality a picture judged here is the file's. */
const FULL_QUALITY = 100;

/** Extensions the image server shrinks; everything else (SVG, videos) it serves as it is. */
const SHRUNK_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp']);

/**
 * The file at its own size: the listed address alone gives the grid's bounded thumbnail.
 */
export function fullSizeUrl(item: MediaFile): string {
  const url = mediaUrl(item.dynamic_url);
  if (!SHRUNK_EXTENSIONS.has(item.extension.toLowerCase())) return url;
  return `${url}?w=${FULL_SIZE_BOUND}&h=${FULL_SIZE_BOUND}&q=${FULL_QUALITY}`;
}

/** The grid's thumbnail of the file, shown while the full picture loads (usually already cached). */
export function thumbnailUrl(item: MediaFile): string {
  return mediaUrl(item.dynamic_url);
}

/** Starts loading and decoding a picture; the handle keeps it decoded while it is held. */
export type LoadPicture = (url: string) => unknown;

export const loadPictureInPage: LoadPicture = (url) => {
  const image = new Image();
  image.decoding = 'async';
  image.src = url;
  // A failed load shows when the picture is opened; loading ahead reports nothing. A web view
  // without decode() still loads the picture from its src.
  if (typeof image.decode === 'function') image.decode().catch(() => undefined);
  return image;
};

/** How many pictures are held loaded ahead: the neighbours of the shown one and a little more. */
export const HELD_PICTURES = 4;

/**
 * Loads the pictures around the shown one ahead, once each, and holds only the last few: stepping
 * through thousands of files keeps no more than HELD_PICTURES of them.
 */
export class PictureLoader {
  private readonly held = new Map<string, unknown>();

  constructor(private readonly load: LoadPicture = loadPictureInPage) {}

  /** Loads each of `urls` not held yet; the oldest held beyond the limit are let go. */
  want(urls: readonly string[]): void {
    for (const url of urls) {
      const handle = this.held.has(url) ? this.held.get(url) : this.load(url);
      // Re-inserted: a wanted picture becomes the newest.
      this.held.delete(url);
      this.held.set(url, handle);
    }
    while (this.held.size > HELD_PICTURES) {
      const oldest = this.held.keys().next().value as string;
      this.held.delete(oldest);
    }
  }

  /** The addresses held, oldest first. */
  heldUrls(): string[] {
    return [...this.held.keys()];
  }
}
