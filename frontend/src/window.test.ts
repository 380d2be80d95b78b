import { describe, expect, it } from 'vitest';
import { resolvePlatform } from './window';

const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/140.0 Safari/537.36';
const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 Safari/605.1.15';
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/140.0';

describe('resolvePlatform', () => {
  it.each([
    ['linux', WINDOWS_AGENT, 'linux'],
    ['darwin', LINUX_AGENT, 'darwin'],
    ['windows', MAC_AGENT, 'windows'],
    ['macos', LINUX_AGENT, 'darwin'],
    // The shell could not say: the browser's own text decides.
    [undefined, MAC_AGENT, 'darwin'],
    ['freebsd', LINUX_AGENT, 'linux'],
    ['', WINDOWS_AGENT, 'windows'],
    [42, 'SomeAgent/1.0', 'windows'],
  ])('answer %j with agent %s gives %s', (answer, agent, expected) => {
    expect(resolvePlatform(answer, agent)).toBe(expected);
  });
});
