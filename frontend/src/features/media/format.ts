// Texts of the tile footer and the progress panel.

/** Names of bytes, kilobytes, megabytes and gigabytes, in the page language. */
export type SizeUnits = readonly [string, string, string, string];

const SIZE_UNITS: SizeUnits = ['B', 'KB', 'MB', 'GB'];

/** "0 B", "1023 B", "1.5 KB", "2.25 MB": the largest unit not above the size, two decimals at most. */
export function formatSize(bytes: number, units: SizeUnits = SIZE_UNITS): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`;
  const unit = Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  // Math.log may land a hair below an exact power of 1024; correct it so 1024 is "1 KB".
  const exact = bytes >= 1024 ** (unit + 1) && unit + 1 < units.length ? unit + 1 : unit;
  const value = Math.round((bytes / 1024 ** exact) * 100) / 100;
  return `${value} ${units[exact]}`;
}

export interface DurationUnits {
  hours: string;
  minutes: string;
  seconds: string;
}

/** "1h 2m 3s", "2m 3s" or "3s", from milliseconds (whole seconds, rounded down). */
export function formatDuration(milliseconds: number, units: DurationUnits): string {
  const s = Math.max(0, Math.floor((Number.isFinite(milliseconds) ? milliseconds : 0) / 1000));
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}${units.hours} ${m % 60}${units.minutes} ${s % 60}${units.seconds}`;
  if (m > 0) return `${m}${units.minutes} ${s % 60}${units.seconds}`;
  return `${s}${units.seconds}`;
}

/** The modification date in the local date format; empty when the time cannot be read. */
export function formatDate(modTime: string, locale?: string, timeZone?: string): string {
  const time = Date.parse(modTime);
  if (Number.isNaN(time)) return '';
  return dateFormat(locale, timeZone).format(time);
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

/**
 * The format toLocaleDateString uses (the date alone, in numbers), made once per locale and zone:
 * making one takes longer than formatting, and every tile coming into view shows a date.
 */
function dateFormat(locale?: string, timeZone?: string): Intl.DateTimeFormat {
  const key = `${locale ?? ''}\n${timeZone ?? ''}`;
  let found = dateFormats.get(key);
  if (!found) {
    found = new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'numeric', day: 'numeric', ...(timeZone ? { timeZone } : {}) });
    dateFormats.set(key, found);
  }
  return found;
}

export const NAME_SHOWN_CHARS = 25;

/** The file name cut to its first 25 characters and "..." when longer. */
export function shortName(filename: string, limit = NAME_SHOWN_CHARS): string {
  const chars = Array.from(filename);
  return chars.length > limit ? `${chars.slice(0, limit).join('')}...` : filename;
}
