import { GripVerticalIcon } from 'lucide-react';
import { startTransition, useCallback, useEffect, useMemo, useState } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { ScrollArea, Tooltip } from '@/components/ui';
import { useT } from '@/lib/i18n';
import { subscribeFollowers } from '@/lib/jobs';
import { cn } from '@/lib/utils';
import { MainScreenContext, type MainScreen } from './mainScreen';
import { formSlots, INIT_ORDER, mediaSlot } from './slots';
import { FIRST_TAB, TABS, type TabId } from './tabs';
import { InterruptedBanner } from '@/features/history';
import { SettingsPanel } from '@/features/settings/SettingsPanel';
import { UIControls } from './UIControls';
import { startWindowDrag, WINDOW_CONTROL } from './windowDrag';

function Sidebar({ activeTab, onSelect, festive }: { activeTab: TabId; onSelect: (tab: TabId) => void; festive: boolean }) {
  const t = useT();
  return (
    <nav
      aria-label={t('navigation.tabs')}
      className="flex w-12 flex-none flex-col items-center justify-between border-r border-border/60 bg-muted"
      onMouseDown={startWindowDrag}
    >
      <div className="flex w-full flex-col" role="tablist" aria-orientation="vertical">
        {TABS.map((tab) => {
          const title = 'text' in tab.title ? tab.title.text : t(tab.title.key);
          const Icon = festive && tab.festiveIcon ? tab.festiveIcon : tab.icon;
          const active = tab.id === activeTab;
          return (
            <Tooltip key={tab.id} content={title} side="right">
              <button
                {...WINDOW_CONTROL}
                type="button"
                role="tab"
                aria-selected={active}
                aria-label={title}
                data-testid={`tab-${tab.id}`}
                onClick={() => onSelect(tab.id)}
                className={cn(
                  'relative flex h-12 w-full items-center justify-center text-muted-foreground transition-colors outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-inset [&_svg]:size-5',
                  // The active tab takes the page's ground so that it joins the panel beside it.
                  active && '-mr-px bg-background text-foreground before:absolute before:inset-y-2 before:left-0 before:w-0.5 before:rounded-full before:bg-primary',
                )}
              >
                <Icon />
              </button>
            </Tooltip>
          );
        })}
      </div>
      <UIControls />
    </nav>
  );
}

/** The main screen: sidebar of tabs, the active tab's form on the left, the media grid on the right. */
/** How long after start the other tabs' forms are built, when none was opened before. */
const BUILD_OTHER_FORMS_MS = 2000;

export function MainGenerator({ festive }: { festive: boolean }) {
  const [activeTab, setActiveTab] = useState<TabId>(FIRST_TAB);
  // The first tab's form is built at once; the others once the first screen is up (or when opened
  // sooner), so that start-up builds one form rather than six. Once built, a form stays.
  const [built, setBuilt] = useState<ReadonlySet<TabId>>(() => new Set([FIRST_TAB]));
  useEffect(() => {
    const timer = setTimeout(() => startTransition(() => setBuilt(new Set(TABS.map(({ id }) => id)))), BUILD_OTHER_FORMS_MS);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    const stop = subscribeFollowers();
    let live = true;
    void (async () => {
      for (const tab of INIT_ORDER) {
        if (!live) return;
        try {
          await formSlots[tab].init?.();
        } catch (error) {
          console.error(`initialising the ${tab} form failed`, error);
        }
      }
    })();
    return () => {
      live = false;
      stop();
    };
  }, []);

  const switchTab = useCallback((tab: TabId) => {
    setBuilt((current) => (current.has(tab) ? current : new Set([...current, tab])));
    setActiveTab(tab);
    formSlots[tab].onEnter?.();
  }, []);
  const screen = useMemo<MainScreen>(() => ({ activeTab, switchTab }), [activeTab, switchTab]);
  const Media = mediaSlot.component;

  return (
    <MainScreenContext.Provider value={screen}>
      <div className="flex h-full min-h-0" data-testid="main-screen">
        <Sidebar activeTab={activeTab} onSelect={switchTab} festive={festive} />
        {/* Beside the sidebar, not in it: the dialog's clicks must not reach the sidebar's window drag. */}
        <SettingsPanel />
        <div className="flex min-w-0 flex-1 flex-col">
          <InterruptedBanner />
          <Group id="main-panel-group" orientation="horizontal" className="min-h-0 min-w-0 flex-1">
            <Panel id="forms-panel" defaultSize="25%" maxSize="50%" minSize={340} className="h-full">
              <ScrollArea className={cn('h-full', formSlots[activeTab].ownScroll && 'hidden')} viewportClassName="[&>div]:!block">
                {TABS.filter(({ id }) => !formSlots[id].ownScroll && built.has(id)).map(({ id }) => {
                  const Form = formSlots[id].component;
                  return (
                    <section key={id} hidden={id !== activeTab} data-testid={`form-${id}`} className="p-4">
                      <Form />
                    </section>
                  );
                })}
              </ScrollArea>
              {/* Screens with lists of their own scroll them themselves, at the panel's full height. */}
              {TABS.filter(({ id }) => formSlots[id].ownScroll && built.has(id)).map(({ id }) => {
                const Form = formSlots[id].component;
                return (
                  <section key={id} hidden={id !== activeTab} data-testid={`form-${id}`} className="h-full">
                    <Form />
                  </section>
                );
              })}
            </Panel>
            <Separator
              id="main-handle"
              className="group relative flex w-px items-center justify-center bg-border outline-none focus-visible:bg-ring data-[separator=active]:bg-ring"
            >
              <div
                {...WINDOW_CONTROL}
                className="z-10 flex h-6 w-3 items-center justify-center rounded-sm border bg-background text-muted-foreground shadow-xs group-hover:text-foreground"
              >
                <GripVerticalIcon className="size-2.5" />
              </div>
            </Separator>
            <Panel id="image-grid-panel" minSize="50%" className="h-full">
              <Media />
            </Panel>
          </Group>
        </div>
      </div>
    </MainScreenContext.Provider>
  );
}
