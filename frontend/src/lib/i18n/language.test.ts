import { describe, expect, it, vi } from 'vitest';
import { LanguageState } from './language';

function setup(stored: unknown, browser: string) {
  const call = vi.fn(async (_service: string, method: string, ..._args: unknown[]) => {
    if (stored instanceof Error) throw stored;
    return method === 'GetLanguage' ? stored : undefined;
  });
  const document = { lang: '' };
  const language = new LanguageState(call as never, () => ({ language: browser, languages: [browser] }), (lang) => (document.lang = lang));
  return { language, call, document };
}

describe('LanguageState', () => {
  it.each([
    ['auto', 'ru-RU', 'ru'],
    ['auto', 'en-GB', 'en'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'de-DE', 'ru'],
    ['blue', 'ru-RU', 'ru'],
    [new Error('no settings'), 'ru-RU', 'ru'],
  ])('stored %j on a %s system shows %s', async (stored, browser, effective) => {
    const { language } = setup(stored, browser);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await language.init();
    expect(language.snapshot.effectiveLanguage).toBe(effective);
  });

  it('uses the system language before the stored mode is read', () => {
    const { language } = setup('en', 'ru-RU');
    expect(language.t('ui.themeDark')).toBe('Тёмная');
  });

  it('keeps the document language on the effective language', async () => {
    const { language, document } = setup('en', 'ru-RU');
    expect(document.lang).toBe('ru');
    await language.init();
    expect(document.lang).toBe('en');
    await language.toggleLanguage();
    expect(document.lang).toBe('ru');
  });

  it('sets <html lang> by default', async () => {
    const html = { lang: 'en' };
    vi.stubGlobal('document', { documentElement: html });
    try {
      const state = new LanguageState((async () => 'ru') as never, () => ({ language: 'en-US' }));
      expect(html.lang).toBe('en');
      await state.init();
      expect(html.lang).toBe('ru');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('counts by the rules of the effective language', async () => {
    const { language } = setup('ru', 'en-GB');
    await language.init();
    expect(language.t('prompts.generateImages', { count: 5 })).toBe('Создать 5 изображений');
  });

    it('leaves auto for good on toggle, alternating en and ru, and stores each choice', async () => {
    const { language, call } = setup('auto', 'ru-RU');
    await language.init();
    await language.toggleLanguage();
    expect([language.snapshot.languageMode, language.t('ui.themeDark')]).toEqual(['en', 'Dark']);
    await language.toggleLanguage();
    expect(language.snapshot.languageMode).toBe('ru');
    expect(call.mock.calls.filter(([, m]) => m === 'UpdateLanguage').map((c) => c[2])).toEqual(['en', 'ru']);
  });
});
