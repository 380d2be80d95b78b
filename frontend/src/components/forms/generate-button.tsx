import { useId, type ReactNode } from 'react';
import { Button, type ButtonProps } from '@/components/ui';
import { openSettings, useKeyPresence } from '@/lib/settingsPanel';
import { useT } from '@/lib/i18n';

/**
 * The full-width button that starts a form's job. While no service key is stored every task would
 * be refused, so the button says so and opens the settings instead of sending anything.
 */
export function GenerateButton({ icon, children, onClick, disabled, ...props }: Omit<ButtonProps, 'className'> & { icon: ReactNode }) {
  const t = useT();
  const hintId = useId();
  const noKey = useKeyPresence() === 'missing';
  return (
    <div className="flex flex-col gap-1.5">
      <Button
        className="w-full"
        {...props}
        disabled={noKey ? false : disabled}
        onClick={noKey ? () => openSettings() : onClick}
        aria-describedby={noKey ? hintId : undefined}
        data-needs-key={noKey || undefined}
      >
        {icon}
        {children}
      </Button>
      {noKey && (
        <p id={hintId} className="text-center text-xs text-muted-foreground" data-testid="key-needed-hint">
          {t('settings.keyNeeded')}
        </p>
      )}
    </div>
  );
}
