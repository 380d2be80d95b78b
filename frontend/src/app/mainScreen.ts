// What the main screen offers to the screens inside it.
import { createContext, useContext } from 'react';
import type { TabId } from './tabs';

export interface MainScreen {
  activeTab: TabId;
  /** Switches tabs as the sidebar does (running the entered tab's onEnter). */
  switchTab: (tab: TabId) => void;
}

export const MainScreenContext = createContext<MainScreen | null>(null);

export function useMainScreen(): MainScreen {
  const screen = useContext(MainScreenContext);
  if (!screen) throw new Error('useMainScreen is used outside the main screen');
  return screen;
}
