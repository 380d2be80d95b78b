import type { MediaFile } from './types';

export type SortField = 'date' | 'name' | 'size' | 'type';
export type SortOrder = 'asc' | 'desc';

export interface SortChoice {
  field: SortField;
  order: SortOrder;
}

export const DEFAULT_SORT: SortChoice = { field: 'date', order: 'desc' };

/** The options of the sort choice, in the order shown, with their message keys. */
export const SORT_OPTIONS = [
  { value: 'date-desc', key: 'images.sort.dateNewest' },
  { value: 'date-asc', key: 'images.sort.dateOldest' },
  { value: 'name-asc', key: 'images.sort.nameAZ' },
  { value: 'name-desc', key: 'images.sort.nameZA' },
  { value: 'size-desc', key: 'images.sort.sizeLargest' },
  { value: 'size-asc', key: 'images.sort.sizeSmallest' },
  { value: 'type-asc', key: 'images.sort.typeAZ' },
] as const;

export type SortValue = (typeof SORT_OPTIONS)[number]['value'];
export const SORT_PLACEHOLDER_KEY = 'images.sort.placeholder';

export function sortValue(choice: SortChoice): string {
  return `${choice.field}-${choice.order}`;
}

/** The option matching the choice, or undefined (the choice then shows the placeholder). */
export function sortOption(choice: SortChoice) {
  const value = sortValue(choice);
  return SORT_OPTIONS.find((option) => option.value === value);
}

export function parseSortValue(value: string): SortChoice | null {
  const [field, order] = value.split('-');
  if (!['date', 'name', 'size', 'type'].includes(field) || !['asc', 'desc'].includes(order)) return null;
  return { field: field as SortField, order: order as SortOrder };
}

export function matchesFilter(filename: string, filter: string): boolean {
  const needle = filter.trim().toLowerCase();
  return needle === '' || filename.toLowerCase().includes(needle);
}

const collators = new Map<string, Intl.Collator>();

/** Names compare in the user's locale, numbers by value, ignoring letter case and accents. */
function collator(locale?: string): Intl.Collator {
  const key = locale ?? '';
  let found = collators.get(key);
  if (!found) {
    found = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' });
    collators.set(key, found);
  }
  return found;
}

function timeOf(modTime: string): number {
  const time = Date.parse(modTime);
  return Number.isNaN(time) ? 0 : time;
}

/**
 * The shown list: the media whose file name holds the trimmed filter (any letter case), sorted by
 * the choice. Equal items keep the library's order in both directions. The input is not changed.
 */
export function shownMedia(media: readonly MediaFile[], filter: string, choice: SortChoice, locale?: string): MediaFile[] {
  const kept = media.filter((item) => matchesFilter(item.filename, filter));
  const sign = choice.order === 'desc' ? -1 : 1;
  let compare: (a: MediaFile, b: MediaFile) => number;
  switch (choice.field) {
    case 'name': {
      const c = collator(locale);
      compare = (a, b) => c.compare(a.filename, b.filename);
      break;
    }
    case 'type': {
      const c = collator(locale);
      compare = (a, b) => c.compare(a.extension, b.extension);
      break;
    }
    case 'size':
      compare = (a, b) => a.size - b.size;
      break;
    case 'date': {
      // Parsed once per item, not once per comparison: thousands of files sort on every keystroke.
      const times = new Map(kept.map((item) => [item, timeOf(item.mod_time)]));
      compare = (a, b) => times.get(a)! - times.get(b)!;
      break;
    }
  }
  // Array sort is stable, so ties keep their library order whichever the direction.
  return kept.sort((a, b) => sign * compare(a, b));
}
