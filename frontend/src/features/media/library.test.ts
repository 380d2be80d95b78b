import { describe, expect, it } from 'vitest';
import { grownShownMedia, parseSortValue, shownMedia, SORT_OPTIONS, sortOption, type SortChoice } from './library';
import type { MediaFile } from './types';

function media(filename: string, extra: Partial<MediaFile> = {}): MediaFile {
  const extension = filename.slice(filename.lastIndexOf('.') + 1).toLowerCase();
  return {
    id: `0_${filename}`,
    filename,
    path: `/out/${filename}`,
    size: 100,
    mod_time: '2024-01-01T00:00:00Z',
    extension,
    width: 0,
    height: 0,
    media_type: ['mp4', 'webm', 'mov'].includes(extension) ? 'video' : 'image',
    dynamic_url: `/images/${filename}`,
    ...extra,
  };
}

const names = (list: MediaFile[]) => list.map((item) => item.filename);

describe('filter', () => {
  const library = [media('cat_1.png'), media('dog.png'), media('Black_Cat.webp')];
  it.each([
    ['CAT', ['cat_1.png', 'Black_Cat.webp']],
    ['  cat  ', ['cat_1.png', 'Black_Cat.webp']],
    ['', ['cat_1.png', 'dog.png', 'Black_Cat.webp']],
    ['   ', ['cat_1.png', 'dog.png', 'Black_Cat.webp']],
    ['.PNG', ['cat_1.png', 'dog.png']],
    ['horse', []],
  ])('%j keeps %j', (filter, kept) => {
    // Sorted by size with equal sizes: the library order shows through.
    expect(names(shownMedia(library, filter, { field: 'size', order: 'asc' }))).toEqual(kept);
  });
});

describe('sort', () => {
  const library = [
    media('image10.png', { size: 300, mod_time: '2024-01-02T00:00:00+03:00', extension: 'png' }),
    media('Image2.png', { size: 100, mod_time: '2024-01-01T23:30:00Z', extension: 'png' }),
    media('épée.jpg', { size: 200, mod_time: '2024-01-01T00:00:00.5Z', extension: 'jpg' }),
    media('clip.mp4', { size: 200, mod_time: '2024-01-01T00:00:00.25Z', extension: 'mp4' }),
    media('Epee.webp', { size: 50, mod_time: '2023-12-31T00:00:00Z', extension: 'webp' }),
  ];
  it.each<[string, SortChoice, string[]]>([
    ['name ascending, numbers by value, case and accents ignored', { field: 'name', order: 'asc' },
      ['clip.mp4', 'épée.jpg', 'Epee.webp', 'Image2.png', 'image10.png']],
    ['name descending', { field: 'name', order: 'desc' },
      ['image10.png', 'Image2.png', 'Epee.webp', 'épée.jpg', 'clip.mp4']],
    // 2024-01-02T00:00+03:00 is 2024-01-01T21:00Z, older than 23:30Z.
    ['date descending, zone offsets honoured', { field: 'date', order: 'desc' },
      ['Image2.png', 'image10.png', 'épée.jpg', 'clip.mp4', 'Epee.webp']],
    ['date ascending', { field: 'date', order: 'asc' },
      ['Epee.webp', 'clip.mp4', 'épée.jpg', 'image10.png', 'Image2.png']],
    ['size descending, ties in library order', { field: 'size', order: 'desc' },
      ['image10.png', 'épée.jpg', 'clip.mp4', 'Image2.png', 'Epee.webp']],
    ['size ascending, ties in library order', { field: 'size', order: 'asc' },
      ['Epee.webp', 'Image2.png', 'épée.jpg', 'clip.mp4', 'image10.png']],
    ['type ascending, ties in library order', { field: 'type', order: 'asc' },
      ['épée.jpg', 'clip.mp4', 'image10.png', 'Image2.png', 'Epee.webp']],
  ])('%s', (_what, choice, expected) => {
    expect(names(shownMedia(library, '', choice, 'en'))).toEqual(expected);
  });

  it('leaves the library list untouched', () => {
    const copy = [...library];
    shownMedia(library, 'e', { field: 'name', order: 'desc' }, 'en');
    expect(library).toEqual(copy);
  });
});

describe('sort options', () => {
  it.each<[SortChoice, string | undefined]>([
    [{ field: 'date', order: 'desc' }, 'images.sort.dateNewest'],
    [{ field: 'type', order: 'asc' }, 'images.sort.typeAZ'],
    [{ field: 'type', order: 'desc' }, undefined],
  ])('%j is shown as %s', (choice, key) => {
    expect(sortOption(choice)?.key).toBe(key);
  });

  it.each([
    ['size-asc', { field: 'size', order: 'asc' }],
    ['name-desc', { field: 'name', order: 'desc' }],
    ['colour-asc', null],
    ['date-up', null],
    ['', null],
  ])('%j parses to %j', (value, choice) => {
    expect(parseSortValue(value)).toEqual(choice);
  });
});

describe('grownShownMedia', () => {
  const at = (minute: number) => new Date(Date.UTC(2024, 0, 1, 0, minute)).toISOString();
  // Ties on every field, so that the order of equal items shows.
  const old = [
    media('b.png', { mod_time: at(5), size: 300 }),
    media('a.webp', { mod_time: at(3), size: 100 }),
    media('cat.png', { mod_time: at(3), size: 300 }),
    media('d.mp4', { mod_time: at(1), size: 200 }),
  ];
  const added = [
    media('e.png', { mod_time: at(9), size: 100 }),
    media('Cat 2.png', { mod_time: at(3), size: 300 }),
    media('f.mp4', { mod_time: at(0), size: 50 }),
  ];
  // Every sort the menu offers.
  const choices = SORT_OPTIONS.map((option) => parseSortValue(option.value)!);
  it.each(choices.flatMap((choice) => ['', 'cat', 'zzz'].map((filter) => ({ choice, filter }))))(
    'merges new files as a whole sort would: $choice.field $choice.order, filter "$filter"',
    ({ choice, filter }) => {
      const shown = shownMedia(old, filter, choice, 'en');
      expect(names([...grownShownMedia(shown, added, filter, choice, 'en')])).toEqual(names(shownMedia([...added, ...old], filter, choice, 'en')));
    },
  );

  it('answers the same list when no new file shows', () => {
    const shown = shownMedia(old, 'cat', { field: 'date', order: 'desc' }, 'en');
    expect(grownShownMedia(shown, [media('dog.png')], 'cat', { field: 'date', order: 'desc' }, 'en')).toBe(shown);
  });
});
