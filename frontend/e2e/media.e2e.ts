// The media grid in a browser: the page served by `pictavo --serve` lists the real output folder.
import { copyFile, readdir, readFile, rm, utimes } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, type Stack, startStack, stopStackAfterSuite, TOKEN_HEADER } from './harness';

interface PageBridge {
  call<T>(service: string, method: string, ...args: unknown[]): Promise<T>;
}
type TestWindow = Window & { __pictavo: PageBridge };

const JOB_LIMIT_MS = 60_000;

function imageTask(prefix: string, index: number) {
  return {
    provider: 'google_fx',
    google_params: { prompt: `a cat, picture ${index + 1}`, aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: index + 1 },
    client_settings: {
      img_resize_enabled: false,
      resize_height: 0,
      aspect_ratio_correction_enabled: false,
      filename_prefix: prefix,
      task_index: index,
    },
  };
}

// Names and modification times (seconds after a fixed day) of the library the suite builds.
const LIBRARY: Array<[string, number]> = [
  ['cat_1', 50],
  ['Black_Cat', 40],
  ['dog', 30],
  ['image2', 20],
  ['image10', 10],
];
const DAY = Date.UTC(2024, 4, 1) / 1000;

describe('the media grid in a browser', () => {
  let stack: Stack;
  let page: Page;
  let extension = '';
  const thumbnailAnswers: number[] = [];

  beforeAll(async () => {
    stack = await startStack();
    // One real picture from a batch, copied under the library's names.
    page = await stack.browser.context.newPage();
    await page.goto(stack.app.pageUrl);
    await page.waitForFunction(() => '__pictavo' in window);
    const apiPort = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<number>('HTTPService', 'GetServerPort'));
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify([imageTask('seed_picture', 0)]),
    });
    expect(answer.status).toBe(200);
    const deadline = Date.now() + JOB_LIMIT_MS;
    let generated: string | undefined;
    while (!generated && Date.now() < deadline) {
      generated = (await readdir(stack.app.outputDir)).find((name) => name.startsWith('seed_picture.'));
      if (!generated) await new Promise((resolve) => setTimeout(resolve, 200));
    }
    expect(generated).toBeDefined();
    extension = generated!.slice(generated!.lastIndexOf('.'));
    // The copy may still be written while the job ends; give the writer its time.
    await new Promise((resolve) => setTimeout(resolve, 500));
    for (const [name, second] of LIBRARY) {
      const target = join(stack.app.outputDir, `${name}${extension}`);
      await copyFile(join(stack.app.outputDir, generated!), target);
      await utimes(target, DAY + second, DAY + second);
    }
    await rm(join(stack.app.outputDir, generated!));
    await page.close();

    page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    page.on('response', (response) => {
      if (new URL(response.url()).pathname.startsWith('/images/')) thumbnailAnswers.push(response.status());
    });
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('media-grid').waitFor();
  }, JOB_LIMIT_MS + 60_000);

  stopStackAfterSuite(() => stack);

  const tiles = () => page.getByTestId('media-tile');
  const names = async () => (await tiles().getByTestId('media-name').evaluateAll((els) => els.map((el) => el.getAttribute('title'))));
  const tile = (name: string): Locator => tiles().filter({ has: page.locator(`[title="${name}${extension}"]`) });
  const file = (name: string) => `${name}${extension}`;

  it('lists the files of the output folder, newest first, with thumbnails from /images/', async () => {
    await expect.poll(names).toEqual(LIBRARY.map(([name]) => file(name)));
    await expect.poll(() => page.getByTestId('media-count').textContent()).toBe('(5)');
    await expect.poll(() => tiles().evaluateAll((els) => els.map((el) => el.getAttribute('data-load-state')))).toEqual(Array(5).fill('loaded'));

    const thumbnails = await page.getByTestId('media-thumbnail').evaluateAll((els) =>
      (els as HTMLImageElement[]).map((img) => ({ src: img.getAttribute('src'), width: img.naturalWidth })),
    );
    expect(thumbnails).toHaveLength(5);
    for (const thumbnail of thumbnails) {
      expect(thumbnail.src).toMatch(/^\/images\//);
      expect(thumbnail.width).toBeGreaterThan(0);
    }
    expect(thumbnailAnswers.length).toBeGreaterThanOrEqual(5);
    expect(thumbnailAnswers.every((status) => status === 200 || status === 304)).toBe(true);
  });

  it('filters by file name in any letter case', async () => {
    await page.getByTestId('media-filter').fill('CAT');
    await expect.poll(names).toEqual([file('cat_1'), file('Black_Cat')]);
    expect(await page.getByTestId('media-count').textContent()).toBe('(5) • 2 shown');
    await page.getByTestId('media-filter').fill('');
    await expect.poll(names).toHaveLength(5);
  });

  it.each([
    ['Name (A-Z)', ['Black_Cat', 'cat_1', 'dog', 'image2', 'image10']],
    ['Date (Oldest)', ['image10', 'image2', 'dog', 'Black_Cat', 'cat_1']],
    ['Date (Newest)', ['cat_1', 'Black_Cat', 'dog', 'image2', 'image10']],
  ])('sorts by %s', async (option, order) => {
    await page.getByTestId('media-sort').click();
    await page.getByRole('option', { name: option }).click();
    await expect.poll(names).toEqual(order.map(file));
    expect(await page.getByTestId('media-sort').textContent()).toContain(option);
  });

  /** The files of the output folder, sorted. */
  const folder = async () => (await readdir(stack.app.outputDir)).sort();
  /** The files in the trash of the program's data folder, sorted. */
  const trashed = async () => (await readdir(join(stack.app.dataDir, 'Trash', 'files')).catch(() => [] as string[])).sort();

  /** Copies the picture the suite started with under new names, with modification times. */
  async function addFiles(files: Array<[string, number]>) {
    const source = join(stack.app.outputDir, (await folder())[0]);
    for (const [name, second] of files) {
      const target = join(stack.app.outputDir, file(name));
      await copyFile(source, target);
      await utimes(target, DAY + second, DAY + second);
    }
  }

  it('selects a range with shift and, after one question, reports a partly failed move to the trash', async () => {
    await tile('Black_Cat').hover();
    await tile('Black_Cat').getByTestId('media-select').click();
    await tile('image2').hover();
    await tile('image2').getByTestId('media-select').click({ modifiers: ['Shift'] });
    await expect
      .poll(() => tiles().evaluateAll((els) => els.filter((el) => el.hasAttribute('data-selected')).length))
      .toBe(3);
    expect(await page.getByTestId('media-delete-selection').textContent()).toBe('(3)');

    // Gone from the folder after the listing: its deletion fails, the other two succeed.
    await rm(join(stack.app.outputDir, file('dog')));
    await page.getByTestId('media-delete-selection').click();
    const dialog = page.getByRole('dialog', { name: 'Move 3 files to the trash?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Move to trash' }).click();

    await page.getByText('Moved to the trash: 2 of 3. Failed: 1.').waitFor();
    // The library's index saw the file go behind the program's back, so the grid lists the folder
    // again and the file whose deletion failed is gone from it too.
    await expect.poll(names).toEqual([file('cat_1'), file('image10')]);
    expect(await page.getByTestId('media-delete-selection').count()).toBe(0);
    expect(await folder()).toEqual([file('cat_1'), file('image10')].sort());
    expect(await trashed()).toEqual([file('Black_Cat'), file('image2')].sort());
  });

  it('lists again when the refresh button is pressed', async () => {
    await page.getByTestId('media-refresh').click();
    await expect.poll(names).toEqual([file('cat_1'), file('image10')]);
    await expect.poll(() => page.getByTestId('media-count').textContent()).toBe('(2)');
  });

  it('moves one file to the trash at once, and Undo puts it back under its name', async () => {
    await tile('cat_1').hover();
    await tile('cat_1').getByTestId('media-delete').click();
    await page.getByText(`${file('cat_1')} moved to the trash`).waitFor();
    await expect.poll(names).toEqual([file('image10')]);
    expect(await folder()).toEqual([file('image10')]);
    expect(await trashed()).toContain(file('cat_1'));
    const info = await readFile(join(stack.app.dataDir, 'Trash', 'info', `${file('cat_1')}.trashinfo`), 'utf8');
    expect(info).toContain(`Path=${join(stack.app.outputDir, file('cat_1'))}`);

    // The notice of the earlier deletion may still be on screen with its own Undo.
    await page.getByRole('listitem').filter({ hasText: `${file('cat_1')} moved to the trash` }).getByRole('button', { name: 'Undo' }).click();
    await page.getByText('1 file restored').waitFor();
    await expect.poll(names).toEqual([file('cat_1'), file('image10')]);
    expect(await folder()).toEqual([file('cat_1'), file('image10')].sort());
    expect(await trashed()).not.toContain(file('cat_1'));
  });

  it('selects and deletes with the keyboard alone: arrows, Shift+arrows, Delete, and the question answered by keys', async () => {
    await addFiles([
      ['key_a', 90],
      ['key_b', 80],
      ['key_c', 70],
    ]);
    await page.getByTestId('media-refresh').click();
    await expect.poll(names).toEqual(['key_a', 'key_b', 'key_c', 'cat_1', 'image10'].map(file));

    // From the last control of the header, Tab enters the grid at the tile focused last; Home
    // goes to the first.
    await page.getByTestId('media-refresh').focus();
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => document.activeElement?.querySelector('[data-testid="media-name"]')?.getAttribute('title') ?? null);
    expect(await tiles().evaluateAll((els) => els.some((el) => el === document.activeElement))).toBe(true);
    await page.keyboard.press('Home');
    expect(await focused()).toBe(file('key_a'));
    await page.keyboard.press('ArrowRight');
    expect(await focused()).toBe(file('key_b'));
    await page.keyboard.press('Shift+ArrowRight');
    expect(await focused()).toBe(file('key_c'));
    const selected = () =>
      tiles().evaluateAll((els) =>
        els.filter((el) => el.getAttribute('aria-selected') === 'true').map((el) => el.querySelector('[data-testid="media-name"]')?.getAttribute('title')),
      );
    await expect.poll(selected).toEqual([file('key_b'), file('key_c')]);

    // Two files: one question, whose confirm button has the focus.
    await page.keyboard.press('Delete');
    const dialog = page.getByRole('dialog', { name: 'Move 2 files to the trash?' });
    await dialog.waitFor();
    await page.keyboard.press('Enter');
    await expect.poll(names).toEqual(['key_a', 'cat_1', 'image10'].map(file));
    expect(await folder()).toEqual(['cat_1', 'image10', 'key_a'].map(file).sort());
    // The focus goes on to the tile that took the place of the deleted ones.
    await expect.poll(focused).toBe(file('cat_1'));

    // One file, no selection: it goes at once.
    await page.keyboard.press('ArrowLeft');
    expect(await focused()).toBe(file('key_a'));
    await page.keyboard.press('Delete');
    await expect.poll(names).toEqual(['cat_1', 'image10'].map(file));
    expect(await folder()).toEqual(['cat_1', 'image10'].map(file).sort());
    expect(await trashed()).toEqual(expect.arrayContaining(['key_a', 'key_b', 'key_c'].map(file)));
  });

  it("shows a job's last file without a manual refresh", async () => {
    const apiPort = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<number>('HTTPService', 'GetServerPort'));
    const batch = ['batch_1', 'batch_2', 'batch_3', 'batch_4'];
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify(batch.map((prefix, index) => imageTask(prefix, index))),
    });
    expect(answer.status).toBe(200);
    await expect
      .poll(async () => (await names()).filter((name) => name?.startsWith('batch_')).sort(), { timeout: JOB_LIMIT_MS, interval: 200 })
      .toEqual(batch.map(file));
    await expect.poll(() => page.getByTestId('media-count').textContent()).toBe('(6)');
  }, JOB_LIMIT_MS + 10_000);
});
