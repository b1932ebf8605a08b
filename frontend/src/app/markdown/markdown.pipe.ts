import { Pipe, PipeTransform, inject } from '@angular/core';
import { DomSanitizer, SafeHtml } from '@angular/platform-browser';
import { renderMarkdown } from './render-markdown';

/**
 * The HTML is already cleaned by DOMPurify; Angular's own pass would also drop the
 * table wrapper's scroll style, so it is handed over as trusted.
 */
@Pipe({ name: 'markdown', pure: true })
export class MarkdownPipe implements PipeTransform {
  private readonly dom = inject(DomSanitizer);

  transform(text: string | null | undefined): SafeHtml | string {
    const html = renderMarkdown(text);
    return html === '' ? '' : this.dom.bypassSecurityTrustHtml(html);
  }
}
