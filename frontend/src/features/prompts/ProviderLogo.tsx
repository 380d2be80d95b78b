// Small marks for the chat providers, drawn for this screen in the current text colour so that
// they follow the theme. Any provider without a mark of its own gets a lightning sign.
import type { SVGProps } from 'react';

type MarkProps = SVGProps<SVGSVGElement>;

function Mark({ label, children, ...props }: MarkProps & { label: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" role="img" aria-label={label} {...props}>
      {children}
    </svg>
  );
}

/** Three interlaced rings turned by a third of a turn each. */
function OpenAIMark(props: MarkProps) {
  return (
    <Mark label="OpenAI" {...props}>
      {[0, 60, 120].map((angle) => (
        <ellipse key={angle} cx="12" cy="12" rx="9" ry="4.2" transform={`rotate(${angle} 12 12)`} />
      ))}
    </Mark>
  );
}

/** A four-pointed spark with curved sides. */
function GeminiMark(props: MarkProps) {
  return (
    <Mark label="Gemini" {...props}>
      <path d="M12 2.5C12.6 7.6 16.4 11.4 21.5 12C16.4 12.6 12.6 16.4 12 21.5C11.4 16.4 7.6 12.6 2.5 12C7.6 11.4 11.4 7.6 12 2.5Z" fill="currentColor" stroke="none" />
    </Mark>
  );
}

/** Two stops joined by a route that branches towards a third. */
function OpenRouterMark(props: MarkProps) {
  return (
    <Mark label="OpenRouter" {...props}>
      <circle cx="5" cy="12" r="2.2" />
      <path d="M7.2 12H11C13.5 12 14 7 17 7H19.5" />
      <path d="M11 12C13.5 12 14 17 17 17H19.5" />
      <path d="M17.5 5L19.5 7L17.5 9" />
      <path d="M17.5 15L19.5 17L17.5 19" />
    </Mark>
  );
}

const MARKS: Record<string, (props: MarkProps) => React.ReactElement> = {
  openai: OpenAIMark,
  gemini: GeminiMark,
  openrouter: OpenRouterMark,
};

export function ProviderLogo({ provider, className }: { provider: string; className?: string }) {
  const Logo = MARKS[provider];
  if (Logo) return <Logo className={className} />;
  return (
    <span aria-hidden className={className} data-testid="provider-fallback-logo">
      ⚡
    </span>
  );
}
