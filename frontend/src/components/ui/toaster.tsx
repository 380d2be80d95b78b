import { Toaster as Sonner } from 'sonner';
import { useT } from '@/lib/i18n';
import { useTheme } from '@/lib/theme';

export const TOAST_DURATION_MS = 4000;

/** The page's one toast area: bottom right, three visible at once, popover colours from the theme. */
export function Toaster() {
  const { effectiveTheme } = useTheme();
  const t = useT();
  return (
    <Sonner
      theme={effectiveTheme}
      position="bottom-right"
      duration={TOAST_DURATION_MS}
      visibleToasts={3}
      gap={14}
      offset={32}
      className="toaster group"
      style={{ width: 356 }}
      containerAriaLabel={t('common.notifications')}
      toastOptions={{ closeButtonAriaLabel: t('common.closeNotification'), classNames: { toast: 'font-sans', description: 'text-muted-foreground' } }}
    />
  );
}
