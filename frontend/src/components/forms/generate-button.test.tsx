// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { closeSettings, serviceKey, settingsPanel, type KeyPresence } from '@/lib/settingsPanel';
import { GenerateButton } from './generate-button';

afterEach(() => {
  cleanup();
  closeSettings();
  serviceKey.presence.set('unknown');
});

describe('the generate button', () => {
  it.each([
    // presence, disabled by the form, enabled, sends, opens the settings, hint shown
    ['missing', false, true, false, true, true],
    ['missing', true, true, false, true, true],
    ['stored', false, true, true, false, false],
    ['stored', true, false, false, false, false],
    ['unknown', false, true, true, false, false],
  ] as const)('with the key %s and the form disabling it: %s', (presence: KeyPresence, disabled, enabled, sends, opens, hint) => {
    const start = vi.fn();
    act(() => serviceKey.presence.set(presence));
    render(
      <GenerateButton icon={null} disabled={disabled} onClick={start} data-testid="go">
        Generate 2 images
      </GenerateButton>,
    );
    const button = screen.getByTestId('go') as HTMLButtonElement;
    expect(button.disabled).toBe(!enabled);
    fireEvent.click(button);
    expect(start).toHaveBeenCalledTimes(sends ? 1 : 0);
    expect(settingsPanel.get()).toBe(opens);
    const shown = screen.queryByTestId('key-needed-hint');
    expect(shown?.textContent ?? null).toBe(hint ? 'Enter your service key in Settings to start' : null);
    if (hint) expect(button.getAttribute('aria-describedby')).toBe(shown!.id);
  });

  it('follows the key as it is saved', () => {
    act(() => serviceKey.presence.set('missing'));
    render(
      <GenerateButton icon={null} data-testid="go">
        Generate
      </GenerateButton>,
    );
    expect(screen.queryByTestId('key-needed-hint')).not.toBeNull();
    act(() => serviceKey.presence.set('stored'));
    expect(screen.queryByTestId('key-needed-hint')).toBeNull();
  });
});
