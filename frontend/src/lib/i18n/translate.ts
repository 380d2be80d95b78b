// Message lookup, free of page state so that it can be tested with any table.
import { en } from './messages/en';
import { ru } from './messages/ru';

export type Language = 'en' | 'ru';
export type MessageValues = Record<string, unknown>;

export const tables: Record<Language, unknown> = { en, ru };

const PLACEHOLDER = /\{(\w+)\}/g;

const PLURAL_CATEGORIES: ReadonlySet<string> = new Set<Intl.LDMLPluralRule>(['zero', 'one', 'two', 'few', 'many', 'other']);

/**
 * A message that depends on a number: one text per plural category of its language (`one`/`other`
 * in English; `one`/`few`/`many`/`other` in Russian), chosen by the `count` value of the lookup.
 */
export type PluralForms = { readonly [C in Intl.LDMLPluralRule]?: string } & { readonly other: string };

/** True for a leaf that holds plural forms rather than a section of further keys. */
export function isPluralForms(node: unknown): node is PluralForms {
  // A section has no text called "other": it is told apart before its keys are listed, as every
  // lookup asks this of each section on its way.
  if (node === null || typeof node !== 'object' || typeof (node as Record<string, unknown>).other !== 'string') return false;
  return Object.entries(node).every(([name, text]) => PLURAL_CATEGORIES.has(name) && typeof text === 'string');
}

const pluralRules = new Map<Language, Intl.PluralRules>();

/** The plural category of `count` in `language`, e.g. `few` for 22 in Russian. */
export function pluralCategory(language: Language, count: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(language);
  if (!rules) pluralRules.set(language, (rules = new Intl.PluralRules(language)));
  return rules.select(count);
}

/**
 * The text at the dotted `key` of `table` with every {name} replaced by `values[name]`. A key that
 * leads nowhere, or to a section rather than a text, gives the key itself, so a missing message is
 * visible on screen instead of blank. Placeholders without a value stay as written.
 *
 * Plurals: a key that holds plural forms picks the form for `values.count` by the rules of
 * `language` (`t('tasks.failedTasks', { count: 2 })` gives "2 failed tasks"); without a numeric
 * count it uses the `other` form.
 */
export function translate(table: unknown, key: string, values?: MessageValues, language: Language = 'en'): string {
  let node: unknown = table;
  for (const step of key.split('.')) {
    // The forms of a plural entry are not keys of their own.
    if (node === null || typeof node !== 'object' || isPluralForms(node) || !Object.hasOwn(node, step)) return key;
    node = (node as Record<string, unknown>)[step];
  }
  if (isPluralForms(node)) {
    const count = values?.count;
    node = (typeof count === 'number' && node[pluralCategory(language, count)]) || node.other;
  }
  if (typeof node !== 'string') return key;
  if (!values) return node;
  return node.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) && values[name] !== undefined ? String(values[name]) : whole,
  );
}

/** The {names} a text uses, each once, sorted. */
export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((match) => match[1]))].sort();
}

/** Every dotted key of a table that leads to a text or to plural forms. */
export function messageKeys(table: unknown, prefix = ''): string[] {
  if (table === null || typeof table !== 'object') return [];
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === 'string' || isPluralForms(value) ? [prefix + name] : messageKeys(value, `${prefix}${name}.`),
  );
}

/** `en` or `ru` from the browser's preferred language (or the first of its list); `en` by default. */
export function detectSystemLanguage(language: string | undefined, languages: readonly string[] | undefined): Language {
  const preferred = language || languages?.[0] || 'en';
  return preferred.toLowerCase().split('-')[0] === 'ru' ? 'ru' : 'en';
}
