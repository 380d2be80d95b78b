// Shared by the viewer's and the compare view's tests: files, and a laid-out box in jsdom.
import type { MediaFile } from '@/features/media/types';

export function mediaFile(filename: string, extra: Partial<MediaFile> = {}): MediaFile {
  const extension = filename.slice(filename.lastIndexOf('.') + 1).toLowerCase();
  return {
    id: `id-${filename}`,
    filename,
    path: `/out/${filename}`,
    size: 2048,
    mod_time: '2024-05-01T10:00:00Z',
    extension,
    width: 1600,
    height: 900,
    media_type: ['mp4', 'webm'].includes(extension) ? 'video' : 'image',
    dynamic_url: `/images/${filename}`,
    ...extra,
  };
}

/**
 * jsdom lays nothing out: every element reads as `width` by `height` pixels while the returned
 * function has not been called.
 */
export function layOut(width: number, height: number): () => void {
  const proto = HTMLElement.prototype;
  const saved = ['clientWidth', 'clientHeight'].map((name) => [name, Object.getOwnPropertyDescriptor(proto, name)] as const);
  Object.defineProperty(proto, 'clientWidth', { configurable: true, get: () => width });
  Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => height });
  return () => {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(proto, name, descriptor);
      else delete (proto as unknown as Record<string, unknown>)[name];
    }
  };
}

// Product names and what the user's files say (names, prompts) are not the page's texts.
const LABELS = ['aria-label', 'title', 'placeholder', 'alt', 'aria-valuetext'];

/**
 * Texts of `root` (text nodes and label attributes) holding a Latin word, once the user's own texts
 * in them (file names, prompts) and key caps in hints ("[Esc]", the keys' names) are left out.
 */
export function latinTexts(root: HTMLElement, userTexts: readonly string[]): string[] {
  const texts: string[] = [];
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) texts.push(walker.currentNode.textContent ?? '');
  for (const element of root.querySelectorAll('*')) for (const name of LABELS) texts.push(element.getAttribute(name) ?? '');
  const pageText = (text: string) => userTexts.reduce((rest, user) => rest.split(user).join(''), text).replace(/\[[^\]]*\]/g, '');
  return texts.filter((text) => /[A-Za-z]{2,}/.test(pageText(text)));
}

/**
 * The serious and critical accessibility findings of axe on `root`; colour contrast is left to the
 * browser tests, as jsdom draws nothing.
 */
export async function blockingAxeFindings(root: Element): Promise<string[]> {
  const { default: axe } = await import('axe-core');
  const result = await axe.run(root, { resultTypes: ['violations'], rules: { 'color-contrast': { enabled: false } } });
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
