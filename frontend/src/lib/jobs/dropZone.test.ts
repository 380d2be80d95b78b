import { describe, expect, it, vi } from 'vitest';
import { guardPageAgainstStrayDrops, handleDrop, matchesAccept, MEDIA_ID_TYPE, MEDIA_PATH_TYPE, MEDIA_URL_TYPE, type DropData, type DropDeps } from './dropZone';

function gridDrop(data: Record<string, string>): DropData {
  return { types: Object.keys(data), getData: (type) => data[type] ?? '', files: [] };
}

function fileDrop(files: Array<{ name: string; type: string; path?: string }>): DropData {
  return { types: ['Files'], getData: () => '', files: files as unknown as File[] };
}

function deps(failing: string[] = []): DropDeps & { readPath: ReturnType<typeof vi.fn> } {
  const fail = (what: string) => {
    if (failing.includes(what)) throw new Error(`cannot read ${what}`);
  };
  return {
    readPath: vi.fn(async (path: string) => (fail(path), `data:path,${path}`)),
    readBlobUrl: vi.fn(async (url: string) => (fail(url), `data:blob,${url}`)),
    readFile: vi.fn(async (file: File) => (fail(file.name), `data:file,${file.name}`)),
    log: () => undefined,
  } as never;
}

const four = {
  [MEDIA_ID_TYPE]: JSON.stringify(['i1', 'i2', 'i3', 'i4']),
  [MEDIA_PATH_TYPE]: JSON.stringify(['/o/1.png', '/o/2.png', '/o/3.png', '/o/4.png']),
  [MEDIA_URL_TYPE]: JSON.stringify(['/images/1', '/images/2', '/images/3', '/images/4']),
};

async function delivered(data: DropData, rules: Parameters<typeof handleDrop>[1], d = deps()) {
  const got: Array<[string, string]> = [];
  await handleDrop(data, rules, (uri, path) => void got.push([uri, path]), d);
  return got;
}

describe('handleDrop from the grid', () => {
  it.each([
    ['maxFiles 3 with one present takes the first two', { maxFiles: 3, currentCount: 1 }, ['/o/1.png', '/o/2.png']],
    ['maxFiles 1 takes one', { maxFiles: 1 }, ['/o/1.png']],
    ['no limit takes all', {}, ['/o/1.png', '/o/2.png', '/o/3.png', '/o/4.png']],
    ['a full target takes none', { maxFiles: 3, currentCount: 3 }, []],
  ])('%s', async (_what, rules, paths) => {
    const got = await delivered(gridDrop(four), rules);
    expect(got).toEqual(paths.map((path) => [`data:path,${path}`, path]));
  });

  it('reads blob addresses in the page, skips items with nothing to read, and goes on after a failure', async () => {
    const data = gridDrop({
      [MEDIA_ID_TYPE]: JSON.stringify(['a', 'b', 'c', 'd']),
      [MEDIA_PATH_TYPE]: JSON.stringify(['', '', '/o/c.png', '/o/d.png']),
      [MEDIA_URL_TYPE]: JSON.stringify(['blob:x', '', '', '']),
    });
    const got = await delivered(data, {}, deps(['/o/c.png']));
    expect(got).toEqual([
      ['data:blob,blob:x', 'a'],
      ['data:path,/o/d.png', '/o/d.png'],
    ]);
  });

  it('takes a value that is not JSON as a one-item list', async () => {
    const got = await delivered(gridDrop({ [MEDIA_PATH_TYPE]: '/o/plain.png' }), {});
    expect(got).toEqual([['data:path,/o/plain.png', '/o/plain.png']]);
  });
});

describe('handleDrop of desktop files', () => {
  const files = [
    { name: 'a.png', type: 'image/png', path: '/home/a.png' },
    { name: 'notes.txt', type: 'text/plain' },
    { name: 'b.jpg', type: 'image/jpeg' },
    { name: 'c.webp', type: 'image/webp' },
  ];

  it.each([
    ['only accepted types, in order, the path when given', { accept: 'image/*' }, [['data:file,a.png', '/home/a.png'], ['data:file,b.jpg', 'data:file,b.jpg'], ['data:file,c.webp', 'data:file,c.webp']]],
    ['at most the free slots', { accept: 'image/*', maxFiles: 3, currentCount: 1 }, [['data:file,a.png', '/home/a.png'], ['data:file,b.jpg', 'data:file,b.jpg']]],
    ['no slot left', { accept: 'image/*', maxFiles: 1, currentCount: 1 }, []],
  ])('%s', async (_what, rules, expected) => {
    expect(await delivered(fileDrop(files), rules)).toEqual(expected);
  });
});

describe('matchesAccept', () => {
  it.each([
    ['image/png', 'image/*', true],
    ['image/svg+xml', 'image/*', true],
    ['text/plain', 'image/*', false],
    ['', 'image/*', false],
    ['image/png', 'image/png, image/jpeg', true],
    ['video/mp4', undefined, true],
    ['imagex/png', 'image/*', false],
  ])('%s against %s', (type, accept, expected) => {
    expect(matchesAccept(type, accept)).toBe(expected);
  });
});

describe('a drop outside every zone', () => {
  it.each(['dragover', 'drop'])('has its %s default prevented, so the page is not replaced by the file', (type) => {
    const page = new EventTarget();
    const remove = guardPageAgainstStrayDrops(page as never);
    const stray = new Event(type, { cancelable: true });
    page.dispatchEvent(stray);
    expect(stray.defaultPrevented).toBe(true);

    remove();
    const later = new Event(type, { cancelable: true });
    page.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
  });
});
