// Parts of the output file names that the forms write into client_settings.filename_prefix.

const SLUG_LENGTH = 30;

/**
 * A prompt's short name for file names: letters and digits of any script, words joined by "_", a
 * leading "prompt" dropped (as in "Prompt: A cat"), at most 30 characters. A prompt without letters
 * or digits gives "".
 */
export function promptSlug(prompt: string): string {
  const slug = prompt
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim()
    .replace(/\s+/g, '_')
    .replace(/_+/g, '_')
    .replace(/^_+|_+$/g, '')
    .replace(/^prompt\s*/i, '');
  // Counted in characters, not UTF-16 units, so no letter is cut in half.
  return Array.from(slug).slice(0, SLUG_LENGTH).join('');
}

/** The time in UTC as YYYYMMDDHHMMSS; every task built in one go shares one. */
export function batchStamp(now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return (
    String(now.getUTCFullYear()).padStart(4, '0') +
    two(now.getUTCMonth() + 1) +
    two(now.getUTCDate()) +
    two(now.getUTCHours()) +
    two(now.getUTCMinutes()) +
    two(now.getUTCSeconds())
  );
}
