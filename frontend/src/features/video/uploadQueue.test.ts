import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DropUploadQueue, GATHER_MS, savePreviewImage, type SavedPreview } from './uploadQueue';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A queue whose saves wait until the test settles them. */
function queue(failing: string[] = []) {
  const saves: Array<{ dataUri: string; settle: () => void }> = [];
  const batches: SavedPreview[][] = [];
  const flags: boolean[] = [];
  const q = new DropUploadQueue({
    save: (dataUri) =>
      new Promise((resolve, reject) => {
        saves.push({
          dataUri,
          settle: () => (failing.includes(dataUri) ? reject(new Error('HTTP 500')) : resolve({ file_path: `/tmp/${dataUri}`, http_url: `http://localhost:1/temp/${dataUri}` })),
        });
      }),
    onSaved: (saved) => batches.push(saved),
    onUploading: (flag) => flags.push(flag),
    log: () => undefined,
  });
  const settleAll = async () => {
    for (const save of saves.splice(0)) save.settle();
    await vi.runAllTimersAsync();
  };
  return { q, saves, batches, flags, settleAll };
}

describe('the drop queue', () => {
  it('gathers the images of one drop and saves them together, in drop order', async () => {
    const { q, saves, batches, flags, settleAll } = queue();
    q.add('a');
    await vi.advanceTimersByTimeAsync(GATHER_MS - 1);
    q.add('b');
    await vi.advanceTimersByTimeAsync(GATHER_MS - 1);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves.map((s) => s.dataUri)).toEqual(['a', 'b']);
    expect(q.uploading).toBe(true);
    // The second answer first: the order stays the order of the drop.
    saves[1].settle();
    saves[0].settle();
    saves.length = 0;
    await settleAll();
    expect(batches).toEqual([[{ file_path: '/tmp/a', http_url: 'http://localhost:1/temp/a' }, { file_path: '/tmp/b', http_url: 'http://localhost:1/temp/b' }]]);
    expect(flags).toEqual([true, false]);
  });

  it('adds none of a batch when one save fails', async () => {
    const { q, batches, flags, settleAll } = queue(['b']);
    ['a', 'b', 'c'].forEach((x) => q.add(x));
    await vi.advanceTimersByTimeAsync(GATHER_MS);
    await settleAll();
    expect(batches).toEqual([]);
    expect(flags).toEqual([true, false]);
    expect(q.uploading).toBe(false);
  });

  it('keeps images dropped during a save for the timer of the next drop', async () => {
    const { q, saves, batches, settleAll } = queue();
    q.add('a');
    await vi.advanceTimersByTimeAsync(GATHER_MS);
    q.add('b');
    await vi.advanceTimersByTimeAsync(GATHER_MS);
    // The timer ran out while "a" was still being saved: "b" waits.
    expect(saves.map((s) => s.dataUri)).toEqual(['a']);
    expect(q.pending).toBe(1);
    await settleAll();
    expect(batches.map((b) => b.map((s) => s.file_path))).toEqual([['/tmp/a']]);
    q.add('c');
    await vi.advanceTimersByTimeAsync(GATHER_MS);
    expect(saves.map((s) => s.dataUri)).toEqual(['b', 'c']);
    await settleAll();
    expect(batches.map((b) => b.map((s) => s.file_path))).toEqual([['/tmp/a'], ['/tmp/b', '/tmp/c']]);
  });
});

describe('saving a preview image', () => {
  const call = (status: number, body: string, token: string | null = 'tok') => {
    const seen: Array<{ url: string; init: RequestInit }> = [];
    const fetch = (async (url: string, init: RequestInit) => {
      seen.push({ url, init });
      return new Response(body, { status });
    }) as typeof globalThis.fetch;
    return { seen, run: () => savePreviewImage('http://localhost:5', 'data:image/png;base64,QQ==', { fetch, token: () => token }) };
  };

  it('posts the data URI as plain text with the session token', async () => {
    const { seen, run } = call(200, '{"file_path":"/tmp/dropped_image_1.png","http_url":"http://localhost:5/temp/dropped_image_1.png","status":"success"}');
    expect(await run()).toEqual({ file_path: '/tmp/dropped_image_1.png', http_url: 'http://localhost:5/temp/dropped_image_1.png' });
    expect(seen[0].url).toBe('http://localhost:5/api/save-preview-image');
    expect(seen[0].init).toMatchObject({ method: 'POST', body: 'data:image/png;base64,QQ==' });
    expect(seen[0].init.headers).toEqual({ 'Content-Type': 'text/plain', 'X-Pictavo-Token': 'tok' });
  });

  it.each([
    [500, 'Failed to save image: bad data URI', 'HTTP 500: Failed to save image: bad data URI'],
    [401, 'Unauthorized', 'HTTP 401: Unauthorized'],
  ])('rejects status %i', async (status, body, message) => {
    await expect(call(status, body).run()).rejects.toThrow(message);
  });
});
