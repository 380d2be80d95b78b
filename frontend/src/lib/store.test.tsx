// @vitest-environment jsdom
import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createStore, useStoreSelection } from './store';

describe('useStoreSelection', () => {
  it('re-renders only when the selected part changes', () => {
    const store = createStore({ busy: false, completed: 0 });
    let renders = 0;
    function Busy() {
      renders += 1;
      const busy = useStoreSelection(store, (state) => state.busy);
      return <span data-testid="busy">{String(busy)}</span>;
    }
    render(<Busy />);
    expect(renders).toBe(1);
    act(() => store.set({ busy: true, completed: 0 }));
    expect(screen.getByTestId('busy').textContent).toBe('true');
    const afterStart = renders;
    // Progress reports replace the whole value; the part read stays the same.
    for (let completed = 1; completed <= 5; completed++) act(() => store.set((state) => ({ ...state, completed })));
    expect(renders).toBe(afterStart);
    act(() => store.set((state) => ({ ...state, busy: false })));
    expect(screen.getByTestId('busy').textContent).toBe('false');
    expect(renders).toBe(afterStart + 1);
  });
});
