import { describe, expect, it } from 'vitest';
import { en } from './messages/en';
import { ru } from './messages/ru';
import { detectSystemLanguage, isPluralForms, messageKeys, placeholders, tables, translate, type Language } from './translate';

describe('translate', () => {
  it.each([
    ['a text', 'images.sort.dateNewest', undefined, 'Date (Newest)'],
    ['a top-level section key', 'ui.themeDark', undefined, 'Dark'],
    ['every placeholder replaced', 'toasts.promptsLoaded', { count: 3, filename: 'a.txt' }, 'Loaded 3 prompts from a.txt'],
    ['a repeated placeholder, all occurrences', 'promptFactory.apiKeyDescription', { provider: 'Gemini' }, 'Your own Gemini API key: the prompts are generated on your Gemini account.'],
    ['a placeholder without a value stays', 'toasts.promptsLoaded', { count: 3 }, 'Loaded 3 prompts from {filename}'],
    ['values that are not texts are written as text', 'tasks.generationCompleted', { success: 0, total: 2, elapsed: 1.5 }, 'Generation completed! 0/2 successful (1.5s)'],
    ['a section, not a text, gives the key', 'images.sort', undefined, 'images.sort'],
    ['a missing key gives the key', 'images.nothing', undefined, 'images.nothing'],
    ['a step past a text gives the key', 'images.delete.more', undefined, 'images.delete.more'],
    ['a missing section gives the key', 'nowhere.at.all', undefined, 'nowhere.at.all'],
    ['inherited names are not keys', 'images.toString', undefined, 'images.toString'],
  ])('%s', (_what, key, values, expected) => {
    expect(translate(en, key, values)).toBe(expected);
  });

  it.each([
    ['plural forms without a count take the other form', 'toasts.imagesDeleted', undefined, 'Deleted {count} images'],
    ['a count that is not a number takes the other form', 'toasts.imagesDeleted', { count: '1' }, 'Deleted 1 images'],
    ['plural forms with more placeholders', 'toasts.promptsLoaded', { count: 1, filename: 'a.txt' }, 'Loaded 1 prompt from a.txt'],
    ['a step past plural forms gives the key', 'toasts.imagesDeleted.one', { count: 1 }, 'toasts.imagesDeleted.one'],
  ])('%s', (_what, key, values, expected) => {
    expect(translate(en, key, values, 'en')).toBe(expected);
  });

  // Russian has three forms for whole numbers (1, 21, 101 / 2, 22 / 0, 5, 11, 25); English two.
  it.each([
    [0, 'Generate 0 images', 'Создать 0 изображений', 'Retrying 0 failed tasks', 'Повторяем 0 неудавшихся задач'],
    [1, 'Generate 1 image', 'Создать 1 изображение', 'Retrying 1 failed task', 'Повторяем 1 неудавшуюся задачу'],
    [2, 'Generate 2 images', 'Создать 2 изображения', 'Retrying 2 failed tasks', 'Повторяем 2 неудавшиеся задачи'],
    [5, 'Generate 5 images', 'Создать 5 изображений', 'Retrying 5 failed tasks', 'Повторяем 5 неудавшихся задач'],
    [11, 'Generate 11 images', 'Создать 11 изображений', 'Retrying 11 failed tasks', 'Повторяем 11 неудавшихся задач'],
    [21, 'Generate 21 images', 'Создать 21 изображение', 'Retrying 21 failed tasks', 'Повторяем 21 неудавшуюся задачу'],
    [22, 'Generate 22 images', 'Создать 22 изображения', 'Retrying 22 failed tasks', 'Повторяем 22 неудавшиеся задачи'],
    [25, 'Generate 25 images', 'Создать 25 изображений', 'Retrying 25 failed tasks', 'Повторяем 25 неудавшихся задач'],
    [101, 'Generate 101 images', 'Создать 101 изображение', 'Retrying 101 failed tasks', 'Повторяем 101 неудавшуюся задачу'],
  ])('count %i in both languages', (count, enImages, ruImages, enTasks, ruTasks) => {
    expect(translate(en, 'prompts.generateImages', { count }, 'en')).toBe(enImages);
    expect(translate(ru, 'prompts.generateImages', { count }, 'ru')).toBe(ruImages);
    expect(translate(en, 'prompts.retryingWithUpdatedSettings', { count }, 'en')).toMatch(new RegExp(`^${enTasks} `));
    expect(translate(ru, 'prompts.retryingWithUpdatedSettings', { count }, 'ru')).toMatch(new RegExp(`^${ruTasks} `));
  });

  it('reads the Russian table with the same keys', () => {
    expect(translate(ru, 'tasks.hours')).toBe('ч');
    expect(translate(ru, 'ui.currentTheme', { theme: 'Тёмная' })).toBe('Текущая тема: Тёмная');
  });
});

describe('message tables', () => {
  const english = messageKeys(en).sort();
  const russian = messageKeys(ru).sort();

  it('have the same keys in both languages', () => {
    expect(russian).toEqual(english);
  });

  const leaf = (table: unknown, key: string): unknown =>
    key.split('.').reduce<unknown>((at, step) => (at as Record<string, unknown>)[step], table);
  // Each form of a plural entry counts as a text of its own here.
  const texts = (table: unknown, key: string): string[] => {
    const node = leaf(table, key);
    return isPluralForms(node) ? Object.values(node) : [node as string];
  };

  it.each(english)('%s has the same placeholders in both languages and no empty text', (key) => {
    const [first] = texts(en, key);
    for (const text of [...texts(en, key), ...texts(ru, key)]) {
      expect(text.trim()).not.toBe('');
      expect(placeholders(text)).toEqual(placeholders(first));
    }
  });

  const pluralKeys = english.filter((key) => isPluralForms(leaf(en, key)));

  it.each(pluralKeys.flatMap((key) => (['en', 'ru'] as Language[]).map((language) => [key, language] as const)))(
    '%s has exactly the plural forms of %s',
    (key, language) => {
      const wanted = new Intl.PluralRules(language).resolvedOptions().pluralCategories;
      expect(Object.keys(leaf(tables[language], key) as object).sort()).toEqual([...wanted].sort());
    },
  );

  it.each([
    ['tasks.hours', 'h', 'ч'],
    ['tasks.minutes', 'm', 'м'],
    ['tasks.seconds', 's', 'с'],
  ])('time unit %s', (key, english, russian) => {
    expect([translate(en, key), translate(ru, key)]).toEqual([english, russian]);
  });
});

describe('detectSystemLanguage', () => {
  it.each([
    ['ru-RU', [], 'ru'],
    ['RU', [], 'ru'],
    ['en-US', ['ru-RU'], 'en'],
    ['', ['ru-RU', 'en'], 'ru'],
    [undefined, undefined, 'en'],
    ['de-DE', [], 'en'],
    ['rus', [], 'en'],
  ] as const)('%s with list %j gives %s', (language, languages, expected) => {
    expect(detectSystemLanguage(language, languages)).toBe(expected);
  });
});
