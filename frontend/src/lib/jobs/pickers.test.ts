import { describe, expect, it } from 'vitest';
import { FilePickerGuard, isBrowserModePickerError, pickFiles } from './pickers';

describe('FilePickerGuard', () => {
  it('ignores a second picker while one is open, and opens again once it has ended, failed or not', async () => {
    const guard = new FilePickerGuard();
    let finish!: (path: string) => void;
    const first = guard.openFilePicker(() => new Promise<string>((resolve) => (finish = resolve)));
    let secondRan = false;
    expect(await guard.openFilePicker(async () => ((secondRan = true), 'b'))).toBeUndefined();
    expect(secondRan).toBe(false);
    finish('a');
    expect(await first).toBe('a');
    await expect(guard.openFilePicker(() => Promise.reject(new Error('cancelled')))).rejects.toThrow('cancelled');
    expect(await guard.openFilePicker(async () => 'c')).toBe('c');
  });
});

describe('pickFiles', () => {
  it.each([
    ['one path', '/a.txt', [{ path: '/a.txt' }]],
    ['a list', ['/a.png', '/b.png'], [{ path: '/a.png' }, { path: '/b.png' }]],
    ['a cancelled picker', '', []],
    ['no answer', null, []],
  ])('%s', async (_what, answer, expected) => {
    expect(await pickFiles(async () => answer, {}, new FilePickerGuard())).toEqual(expected);
  });

  it('passes on failures other than browser mode', async () => {
    await expect(pickFiles(() => Promise.reject(new Error('osascript failed')), {}, new FilePickerGuard())).rejects.toThrow('osascript failed');
  });

  it.each([
    ['native file pickers are not available in browser mode', true],
    [new Error('bridge call FileService.OpenImageFilePicker failed: native file pickers are not available in browser mode'), true],
    ['user cancelled', false],
    [undefined, false],
  ])('recognises the browser-mode answer in %j', (error, expected) => {
    expect(isBrowserModePickerError(error)).toBe(expected);
  });
});
