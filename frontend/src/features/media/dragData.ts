import type { MediaFile } from './types';

// What a tile carries when dragged out of the grid; the drop zones of the forms read these types.
export const DRAG_ID_TYPE = 'application/x-media-id';
export const DRAG_PATH_TYPE = 'application/x-media-path';
export const DRAG_URL_TYPE = 'application/x-media-url';

export function isVideo(item: Pick<MediaFile, 'media_type'>): boolean {
  return item.media_type === 'video';
}

export function isSvg(item: Pick<MediaFile, 'extension'>): boolean {
  return item.extension.toLowerCase() === 'svg';
}

/**
 * The media a drag of `dragged` takes: when it is selected among others, every selected tile that
 * is not a video, in shown order; otherwise the dragged tile alone. Videos are never dragged.
 */
export function draggedMedia(dragged: MediaFile, shown: readonly MediaFile[], selected: ReadonlySet<string>): MediaFile[] {
  if (isVideo(dragged)) return [];
  if (selected.has(dragged.id) && selected.size > 1) {
    return shown.filter((item) => selected.has(item.id) && !isVideo(item));
  }
  return [dragged];
}

/** The data of the drag, type by type. */
export function dragPayload(items: readonly MediaFile[]): Record<string, string> {
  return {
    [DRAG_ID_TYPE]: JSON.stringify(items.map((item) => item.id)),
    [DRAG_PATH_TYPE]: JSON.stringify(items.map((item) => item.path)),
    [DRAG_URL_TYPE]: JSON.stringify(items.map((item) => item.dynamic_url).filter((url) => url !== '')),
    'text/plain': items.map((item) => item.filename).join(', '),
  };
}

/** Fills a drag's data transfer; the media are copied, never moved. */
export function writeDrag(transfer: DataTransfer, items: readonly MediaFile[]): void {
  for (const [type, value] of Object.entries(dragPayload(items))) transfer.setData(type, value);
  transfer.effectAllowed = 'copy';
}
