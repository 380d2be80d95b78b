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

/** The order of the sort choice: negative when `a` shows before `b`. */
function orderOf(choice: SortChoice, locale: string | undefined, time: (item: MediaFile) => number): (a: MediaFile, b: MediaFile) => number {
  const sign = choice.order === 'desc' ? -1 : 1;
  switch (choice.field) {
    case 'name': {
      const c = collator(locale);
      return (a, b) => sign * c.compare(a.filename, b.filename);
    }
    case 'type': {
      const c = collator(locale);
      return (a, b) => sign * c.compare(a.extension, b.extension);
    }
    case 'size':
      return (a, b) => sign * (a.size - b.size);
    case 'date':
      return (a, b) => sign * (time(a) - time(b));
  }
}

/**
 * The shown list: the media whose file name holds the trimmed filter (any letter case), sorted by
 * the choice. Equal items keep the library's order in both directions. The input is not changed.
 */
export function shownMedia(media: readonly MediaFile[], filter: string, choice: SortChoice, locale?: string): MediaFile[] {
  const kept = media.filter((item) => matchesFilter(item.filename, filter));
  // Parsed once per item, not once per comparison: thousands of files sort on every keystroke.
  const times = choice.field === 'date' ? new Map(kept.map((item) => [item, timeOf(item.mod_time)])) : null;
  // Array sort is stable, so ties keep their library order whichever the direction.
  return kept.sort(orderOf(choice, locale, (item) => times!.get(item)!));
}

/**
 * The shown list of `added` followed by the media whose shown list is `shown`, as shownMedia would
 * make it, at the cost of the added items only (and a copy): the new files of a running job go into
 * a long list without sorting it again. `shown` itself is answered when no added item shows.
 */
export function grownShownMedia(shown: readonly MediaFile[], added: readonly MediaFile[], filter: string, choice: SortChoice, locale?: string): readonly MediaFile[] {
  const fresh = shownMedia(added, filter, choice, locale);
  if (!fresh.length) return shown;
  const order = orderOf(choice, locale, (item) => timeOf(item.mod_time));
  const merged: MediaFile[] = [];
  let next = 0;
  for (const item of fresh) {
    // Before every shown item it does not follow: an added item goes before its equals, as it
    // comes before them in the library.
    let low = next;
    let high = shown.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (order(shown[middle], item) < 0) low = middle + 1;
      else high = middle;
    }
    for (; next < low; next++) merged.push(shown[next]);
    merged.push(item);
  }
  for (; next < shown.length; next++) merged.push(shown[next]);
  return merged;
}
