// Window operations of the desktop shell, bound as the service "Window". Without a desktop window
// (the page served to a plain browser) the back end accepts them and does nothing.
import { call } from './bridge';

export type Platform = 'linux' | 'darwin' | 'windows';

const SERVICE = 'Window';

export const minimise = (): Promise<void> => call<void>(SERVICE, 'Minimise');
export const toggleMaximise = (): Promise<void> => call<void>(SERVICE, 'ToggleMaximise');
export const isMaximised = (): Promise<boolean> => call<boolean>(SERVICE, 'IsMaximised');
export const close = (): Promise<void> => call<void>(SERVICE, 'Close');
export const startDrag = (): Promise<void> => call<void>(SERVICE, 'StartDrag');
export const platform = (): Promise<string> => call<string>(SERVICE, 'Platform');

/**
 * The system whose window controls the page draws: the shell's answer when it names one we know,
 * else a guess from the browser's user-agent text; Windows when neither tells.
 */
export function resolvePlatform(answer: unknown, userAgent: string): Platform {
  switch (answer) {
    case 'linux':
    case 'darwin':
    case 'windows':
      return answer;
    case 'macos':
      return 'darwin';
  }
  const agent = userAgent.toLowerCase();
  if (agent.includes('mac')) return 'darwin';
  if (agent.includes('linux')) return 'linux';
  return 'windows';
}
