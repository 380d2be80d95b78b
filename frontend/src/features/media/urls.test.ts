import { describe, expect, it } from 'vitest';
import { imagesUrl, mediaUrl } from './urls';

describe('mediaUrl', () => {
  it.each([
    ['/images/cat.png', '/images/cat.png'],
    ['/images/a b (1).jpg', '/images/a b (1).jpg'],
    ['/images/Котик.png', '/images/Котик.png'],
    ['/images/50%.png', '/images/50%25.png'],
    ['/images/what?.png', '/images/what%3F.png'],
    ['/images/#1.png', '/images/%231.png'],
  ])('%s loads as %s', (listed, loaded) => {
    expect(mediaUrl(listed)).toBe(loaded);
  });
});

describe('imagesUrl', () => {
  it.each([
    ['cat.png', {}, '/images/cat.png'],
    ['cat.png', { w: 100 }, '/images/cat.png?w=100'],
    ['cat.png', { w: 320, h: 180, q: 70 }, '/images/cat.png?w=320&h=180&q=70'],
    ['cat.png', { w: 0, h: -5, q: 101 }, '/images/cat.png'],
    ['cat.png', { w: 10.5, q: 1 }, '/images/cat.png?q=1'],
    ['a b#?.png', { h: 600 }, '/images/a%20b%23%3F.png?h=600'],
    ['sub/dir.png', {}, '/images/sub/dir.png'],
  ])('%s with %j is %s', (name, size, url) => {
    expect(imagesUrl(name, size)).toBe(url);
  });
});
