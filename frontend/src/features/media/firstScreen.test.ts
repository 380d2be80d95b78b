import { describe, expect, it } from 'vitest';
import { preloadFirstScreen } from './firstScreen';
import type { MediaFile } from './types';

const file = (name: string, mediaType: 'image' | 'video' = 'image'): MediaFile =>
  ({ id: `1_${name}`, filename: name, dynamic_url: `/images/${name}`, media_type: mediaType }) as MediaFile;

describe('preloadFirstScreen', () => {
  it('fetches the first pictures only, at addresses safe to load, and swallows failures', async () => {
    const asked: string[] = [];
    const items = [file('a.png'), file('clip.mp4', 'video'), file('50%?#.jpg'), file('c.jpg'), file('d.jpg')];
    preloadFirstScreen(items, (url) => {
      asked.push(url);
      return url.endsWith('c.jpg') ? Promise.reject(new Error('no answer')) : Promise.resolve();
    }, 3);
    expect(asked).toEqual(['/images/a.png', '/images/50%25%3F%23.jpg', '/images/c.jpg']);
    // A failed fetch is no unhandled rejection: the tile asks again and reports it.
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
