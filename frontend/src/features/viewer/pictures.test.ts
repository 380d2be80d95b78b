import { describe, expect, it } from 'vitest';
import type { MediaFile } from '@/features/media/types';
import { FULL_SIZE_BOUND, HELD_PICTURES, PictureLoader, fullSizeUrl } from './pictures';

function file(filename: string): MediaFile {
  const extension = filename.slice(filename.lastIndexOf('.') + 1);
  return { id: filename, filename, path: `/out/${filename}`, size: 1, mod_time: '', extension, width: 0, height: 0, media_type: extension === 'mp4' ? 'video' : 'image', dynamic_url: `/images/${filename}` };
}

describe('fullSizeUrl', () => {
  const full = `?w=${FULL_SIZE_BOUND}&h=${FULL_SIZE_BOUND}&q=100`;
  it.each<[string, string]>([
    ['a.png', `/images/a.png${full}`],
    ['b.JPG', `/images/b.JPG${full}`],
    ['c.webp', `/images/c.webp${full}`],
    // Served as they are: no size to ask for.
    ['d.svg', '/images/d.svg'],
    ['e.mp4', '/images/e.mp4'],
    // The name's own "?", "#" and "%" stay part of the name.
    ['f?g#h%.png', `/images/f%3Fg%23h%25.png${full}`],
  ])('%s', (name, expected) => {
    expect(fullSizeUrl(file(name))).toBe(expected);
  });
});

describe('PictureLoader', () => {
  function loader() {
    const loads: string[] = [];
    return { loads, pictures: new PictureLoader((url) => loads.push(url)) };
  }

  it('loads each wanted picture once', () => {
    const { loads, pictures } = loader();
    pictures.want(['a', 'b']);
    pictures.want(['b', 'c']);
    expect(loads).toEqual(['a', 'b', 'c']);
  });

  it(`holds no more than ${HELD_PICTURES} pictures, letting the oldest go`, () => {
    const { loads, pictures } = loader();
    for (let i = 0; i < 100; i++) pictures.want([`p${i}`, `p${i + 1}`]);
    expect(pictures.heldUrls()).toEqual(['p97', 'p98', 'p99', 'p100']);
    // Stepping back within the held ones loads nothing again.
    pictures.want(['p98', 'p99']);
    expect(loads).toHaveLength(101);
  });
});
