export { languageState, LanguageState, t, useLanguage, useT, isLanguageMode } from './language';
export type { LanguageApi, LanguageMode, LanguageSnapshot } from './language';
export { detectSystemLanguage, messageKeys, placeholders, tables, translate } from './translate';
export type { Language, MessageValues } from './translate';
