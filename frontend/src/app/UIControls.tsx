import { MonitorIcon, MoonIcon, SettingsIcon, SunIcon } from 'lucide-react';
import { Button, Tooltip } from '@/components/ui';
import { openSettings } from '@/lib/settingsPanel';
import { useLanguage } from '@/lib/i18n';
import { useTheme, type ThemeMode } from '@/lib/theme';
import { WINDOW_CONTROL } from './windowDrag';

const THEME_ICONS: Record<ThemeMode, typeof SunIcon> = { light: SunIcon, dark: MoonIcon, auto: MonitorIcon };
const THEME_NAMES: Record<ThemeMode, string> = { light: 'ui.themeLight', dark: 'ui.themeDark', auto: 'ui.themeAuto' };

/** The settings gear and the theme and language switches at the foot of the sidebar. */
export function UIControls() {
  const { themeMode, toggleTheme } = useTheme();
  const { effectiveLanguage, toggleLanguage, t } = useLanguage();
  const ThemeIcon = THEME_ICONS[themeMode];
  const language = effectiveLanguage.toUpperCase();
  const themeHint = t('ui.currentTheme', { theme: t(THEME_NAMES[themeMode]) });
  const languageHint = t('ui.currentLanguage', { language });
  return (
    <div className="flex w-full flex-col items-center gap-1 px-1.5 pb-2">
      <Tooltip content={t('settings.title')} side="right">
        <Button
          {...WINDOW_CONTROL}
          variant="ghost"
          size="icon-sm"
          className="w-full text-muted-foreground hover:text-foreground"
          aria-label={t('settings.title')}
          aria-haspopup="dialog"
          data-testid="settings-open"
          onClick={() => openSettings()}
        >
          <SettingsIcon />
        </Button>
      </Tooltip>
      <Tooltip content={themeHint} side="right">
        <Button
          {...WINDOW_CONTROL}
          variant="ghost"
          size="icon-sm"
          className="w-full text-muted-foreground hover:text-foreground"
          aria-label={themeHint}
          data-testid="theme-toggle"
          data-theme-mode={themeMode}
          onClick={() => void toggleTheme()}
        >
          <ThemeIcon />
        </Button>
      </Tooltip>
      <Tooltip content={languageHint} side="right">
        <Button
          {...WINDOW_CONTROL}
          variant="ghost"
          size="icon-sm"
          className="w-full text-[11px] font-semibold tracking-wide text-muted-foreground hover:text-foreground"
          aria-label={languageHint}
          data-testid="language-toggle"
          onClick={() => void toggleLanguage()}
        >
          {language}
        </Button>
      </Tooltip>
    </div>
  );
}
