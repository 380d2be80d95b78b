import { describe, expect, it } from 'vitest';
import { DRAG_ID_TYPE, DRAG_PATH_TYPE, DRAG_URL_TYPE, draggedMedia, dragPayload, writeDrag } from './dragData';
import type { MediaFile } from './types';

function media(filename: string, media_type = 'image', dynamic_url = `/images/${filename}`): MediaFile {
  return {
    id: `1_${filename}`,
    filename,
    path: `/out/${filename}`,
    size: 1,
    mod_time: '2024-01-01T00:00:00Z',
    extension: filename.split('.').pop()!,
    width: 0,
    height: 0,
    media_type,
    dynamic_url,
  };
}

const a = media('a.png');
const b = media('b.jpg');
const v = media('v.mp4', 'video');
const c = media('c.webp');
const shown = [a, v, b, c];

describe('draggedMedia', () => {
  it.each<{ what: string; dragged: MediaFile; selected: string[]; taken: string[] }>([
    { what: 'an unselected tile goes alone', dragged: a, selected: [b.id, c.id], taken: ['a.png'] },
    { what: 'the only selected tile goes alone', dragged: b, selected: [b.id], taken: ['b.jpg'] },
    { what: 'a selected tile takes the selection, in shown order, without videos', dragged: c, selected: [c.id, a.id, v.id], taken: ['a.png', 'c.webp'] },
    { what: 'a video is never dragged', dragged: v, selected: [], taken: [] },
  ])('$what', ({ dragged, selected, taken }) => {
    expect(draggedMedia(dragged, shown, new Set(selected)).map((item) => item.filename)).toEqual(taken);
  });
});

describe('dragPayload', () => {
  it('carries ids, paths and addresses as JSON lists and the names as text', () => {
    expect(dragPayload([a, media('no-url.png', 'image', ''), b])).toEqual({
      [DRAG_ID_TYPE]: JSON.stringify(['1_a.png', '1_no-url.png', '1_b.jpg']),
      [DRAG_PATH_TYPE]: JSON.stringify(['/out/a.png', '/out/no-url.png', '/out/b.jpg']),
      [DRAG_URL_TYPE]: JSON.stringify(['/images/a.png', '/images/b.jpg']),
      'text/plain': 'a.png, no-url.png, b.jpg',
    });
  });

  it('writes every type into the drag as a copy', () => {
    const data = new Map<string, string>();
    const transfer = { setData: (type: string, value: string) => data.set(type, value), effectAllowed: 'all' };
    writeDrag(transfer as unknown as DataTransfer, [a]);
    expect(Object.fromEntries(data)).toEqual(dragPayload([a]));
    expect(transfer.effectAllowed).toBe('copy');
  });
});
