// Message lookup, free of page state so that it can be tested with any table.
import { en } from './messages/en';
import { ru } from './messages/ru';

export type Language = 'en' | 'ru';
export type MessageValues = Record<string, unknown>;

export const tables: Record<Language, unknown> = { en, ru };

const PLACEHOLDER = /\{(\w+)\}/g;

/**
 * The text at the dotted `key` of `table` with every {name} replaced by `values[name]`. A key that
 * leads nowhere, or to a section rather than a text, gives the key itself, so a missing message is
 * visible on screen instead of blank. Placeholders without a value stay as written.
 */
export function translate(table: unknown, key: string, values?: MessageValues): string {
  let node: unknown = table;
  for (const step of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, step)) return key;
    node = (node as Record<string, unknown>)[step];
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

/** Every dotted key of a table that leads to a text. */
export function messageKeys(table: unknown, prefix = ''): string[] {
  if (table === null || typeof table !== 'object') return [];
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === 'string' ? [prefix + name] : messageKeys(value, `${prefix}${name}.`),
  );
}

/** `en` or `ru` from the browser's preferred language (or the first of its list); `en` by default. */
export function detectSystemLanguage(language: string | undefined, languages: readonly string[] | undefined): Language {
  const preferred = language || languages?.[0] || 'en';
  return preferred.toLowerCase().split('-')[0] === 'ru' ? 'ru' : 'en';
}
