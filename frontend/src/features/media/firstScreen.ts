import { mediaUrl } from './urls';
import type { MediaFile } from './types';

/** How many of the newest pictures are fetched ahead: the first screen of a window of common size, and a row more. */
export const FIRST_SCREEN_PICTURES = 12;

/**
 * Fetches and decodes the first screen's thumbnails into the web view's cache while the page still
 * renders, so that the tiles, when they come into view and ask for them, find them at hand. Only
 * pictures: a video's poster is drawn by its tile. Failures are left to the tiles, which report them.
 */
export function preloadFirstScreen(items: readonly MediaFile[], load: (url: string) => Promise<void>, count = FIRST_SCREEN_PICTURES): void {
  for (const item of items.filter((i) => i.media_type === 'image').slice(0, count)) load(mediaUrl(item.dynamic_url)).catch(() => undefined);
}
