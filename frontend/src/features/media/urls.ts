// Addresses of output-folder files under "/images/". The grid shows every file at the image
// server's default size, so it uses the listed address as it is; the size keys are for callers that
// want another bound.

export const IMAGES_PREFIX = '/images/';

export interface ImageSize {
  /** Largest width in pixels, above 0. */
  w?: number;
  /** Largest height in pixels, above 0. */
  h?: number;
  /** JPEG quality, 1 to 100. */
  q?: number;
}

/**
 * The listed address, made safe to load: the back end writes the name unescaped, so a "%", "?" or
 * "#" in it would be read as an escape, a query or a fragment. Nothing else changes.
 */
export function mediaUrl(dynamicUrl: string): string {
  return dynamicUrl.replace(/[%?#]/g, (c) => encodeURIComponent(c));
}

/**
 * "/images/<name>" with the size keys the image server accepts; values it would ignore (not a
 * whole number, out of range) are left out, so the address says what is actually served.
 */
export function imagesUrl(filename: string, size: ImageSize = {}): string {
  const path = IMAGES_PREFIX + filename.split('/').map(encodeURIComponent).join('/');
  const query: string[] = [];
  if (isWhole(size.w) && size.w! > 0) query.push(`w=${size.w}`);
  if (isWhole(size.h) && size.h! > 0) query.push(`h=${size.h}`);
  if (isWhole(size.q) && size.q! >= 1 && size.q! <= 100) query.push(`q=${size.q}`);
  return query.length ? `${path}?${query.join('&')}` : path;
}

function isWhole(value: number | undefined): boolean {
  return typeof value === 'number' && Number.isInteger(value);
}
